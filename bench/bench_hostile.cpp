// Attacks one host on the LAN can make, each for a bounded time, with the figure the node must
// hold printed beside its goal. `bench_hostile NAME` runs one; without a name, each in turn.
#include "base/allocator.h"
#include "bench_util.h"
#include "hostile/hostile_bench.h"
#include "loopback_node.h"
#include "node/chat_node.h"
#include "store/store.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Registration takes a function without parameters; this wrapper lets serveNode's default
// arguments apply, which a bare function pointer would lose.
int serveDefaultNode() { return serveNode(); }
// The leading underscore keeps this mode out of the run-all list in main and stops runAttack from
// printing a heading ahead of the "port" line.
const RegisterAttack serve("_node", &serveDefaultNode);

int runAttack(const QString &name)
{
    const auto it = hostileAttacks().find(name);
    if (it == hostileAttacks().end()) {
        std::fprintf(stderr, "unknown attack %s\n", qPrintable(name));
        return 2;
    }
    if (!name.startsWith(u'_')) {
        std::printf("== %s\n", qPrintable(name));
        std::fflush(stdout);
    }
    return it->second();
}

} // namespace

// Blocks until stdin ends, then stops the node. The first argument is the data folder, without
// which it returns 2; the others are ids added as contacts.
int palvero::bench::serveNode(std::shared_ptr<StoreFiles> disk, std::function<void(const QByteArray &, ChatNode &)> onLine)
{
    const QStringList &args = attackArguments();
    if (args.isEmpty()) return 2;
    const QString folder = args[0];
    auto store = disk ? std::make_shared<ChatStore>(folder, std::move(disk)) : std::make_shared<ChatStore>(folder);
    ChatNode node(folder + "/downloads", Identity::generate("Nạn nhân"), folder + "/identity.json", AppSettings(), store,
                  test::loopbackNodeOptions(0, false));
    run(node.start());
    for (const QString &id : args.mid(1)) node.addContact(id, QStringLiteral("Đồng nghiệp"));
    std::printf("port %u\nid %s\n", unsigned(node.port()), qPrintable(node.identity().id()));
    // A piped stdout is buffered, so without this flush a waiting reader would not get the port
    // and id while the loop runs.
    std::fflush(stdout);
    QEventLoop loop;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // End of input or a read error quits the loop, so closing the pipe is how a parent ends
        // this process.
        if (n <= 0) return loop.quit();
        pending.append(buf, n);
        // One read can hold several lines or part of one. After "ab\ncd", onLine gets "ab" and
        // "cd" waits in pending for its newline.
        while (pending.contains('\n')) {
            const QByteArray line = pending.left(pending.indexOf('\n'));
            pending.remove(0, line.size() + 1);
            if (onLine) onLine(line, node);
        }
    });
    loop.exec();
    run(node.stop());
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator(); // as the program does
    // Must be filled before runModes, which calls runAttack directly when a name was given in
    // argv[1].
    for (int i = 2; i < argc; ++i) attackArguments() << QString::fromLocal8Bit(argv[i]);
    QStringList names;
    for (const auto &[name, run] : hostileAttacks())
        if (!name.startsWith(u'_')) names << name;
    return runModes(argc, argv, names, &runAttack);
}
