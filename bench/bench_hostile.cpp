// Attacks one host on the LAN can make, each for a bounded time, with the figure the node must
// hold printed beside its goal. `bench_hostile NAME` runs one; without a name, each in turn.
#include "base/allocator.h"
#include "bench_util.h"
#include "hostile/hostile_bench.h"
#include "loopback_node.h"
#include "node/chat_node.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

using namespace palvero;
using namespace palvero::bench;

namespace {

// The node under attack: serves until its standard input closes.
int serveNode()
{
    const QStringList &args = attackArguments();
    if (args.isEmpty()) return 2;
    const QString folder = args[0];
    ChatNode::Options o = test::loopbackNodeOptions(0, false);
    auto store = std::make_shared<ChatStore>(folder);
    ChatNode node(folder + "/downloads", Identity::generate("Nạn nhân"), folder + "/identity.json", AppSettings(), store, o);
    run(node.start());
    std::printf("port %u\nid %s\n", unsigned(node.port()), qPrintable(node.identity().id()));
    std::fflush(stdout);
    QEventLoop loop;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) loop.quit();
    });
    loop.exec();
    run(node.stop());
    return 0;
}
const RegisterAttack serve("_node", &serveNode);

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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator(); // as the program does
    for (int i = 2; i < argc; ++i) attackArguments() << QString::fromLocal8Bit(argv[i]);
    QStringList names;
    for (const auto &[name, run] : hostileAttacks())
        if (!name.startsWith(u'_')) names << name;
    return runModes(argc, argv, names, &runAttack);
}
