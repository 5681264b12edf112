// The internet bridge: a file relayed through palvero-bridge on loopback beside the same file sent
// directly, and the server's memory while it holds many nodes and sessions.
//   bench_bridge [size in MiB]      (default 512) relayed against direct throughput
//   bench_bridge clients [N]        (default 1000) N nodes online, N/2 sessions, server memory
#include "base/allocator.h"
#include "node/chat_node.h"
#include "wire/bridge_client.h"
#include "bench_util.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <sys/resource.h>
#include <unistd.h>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Decimal megabytes per second, not MiB: 512 MiB is 536,870,912 bytes, so one second gives about
// 537.
double mbps(qint64 bytes, qint64 ns) { return double(bytes) / (double(ns) / 1e9) / 1e6; }

// Lifts the soft descriptor limit to the hard one, because clients() holds a connection for each
// node in this one process. It must run before the server is started, so that the child process
// inherits the higher limit too. A failure is ignored and the old limit stays.
void raiseFileLimit()
{
    rlimit r {};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// palvero-bridge on 127.0.0.1, in its own process as an organisation runs it.
struct ServerProcess {
    QProcess p;
    // bounded() excludes its upper end, so the port lies between 20000 and 39999.
    quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    bool start()
    {
        p.start(PALVERO_BRIDGE, {"--listen", "127.0.0.1", "--port", QString::number(port)});
        // Blocks until the first output, at most 10 s, and accepts only the listening line.
        // Callers connect no node before this returns true.
        return p.waitForReadyRead(10000) && p.readAll().startsWith("palvero-bridge listening");
    }
    long residentKb() const { return statusKb("VmRSS:", p.processId()); }
    // Asks the server to end and gives it 5 s. In clients() the nodes and sessions are declared
    // after the server, so they are destroyed before it.
    ~ServerProcess()
    {
        p.terminate();
        p.waitForFinished(5000);
    }
};

// Port 0 turns the bridge off. With discovery off as well, transfer() alone decides the route:
// connectTo() for a direct run, the bridge for a relayed one. Each call makes a new identity, so
// ids can't be known beforehand and the receiver has to print its own.
std::unique_ptr<ChatNode> makeNode(const QString &folder, const QString &name, quint16 bridgePort)
{
    ChatNode::Options o;
    o.listenAddress = QHostAddress::LocalHost;
    o.discovery = false;
    AppSettings s;
    s.bridgeEnabled = bridgePort != 0;
    s.bridgeHost = "127.0.0.1";
    s.bridgePort = bridgePort;
    return std::make_unique<ChatNode>(folder + "/downloads", Identity::generate(name), folder + "/identity.json", s,
                                      std::make_shared<ChatStore>(folder + "/data"), o);
}

// The receiving process: accepts every offered file and says when one is saved.
int receiver(const QString &folder, quint16 bridgePort)
{
    auto node = makeNode(folder, "B", bridgePort);
    run(node->start());
    // transfer() splits this line into three fields: the word, the id to send to and the port to
    // connect to. The flush matters because stdout is a pipe here; a buffered line would leave the
    // parent waiting.
    std::printf("ready %s %u\n", qPrintable(node->identity().id()), node->port());
    std::fflush(stdout);
    QTimer poll;
    // The timer fires every 20 ms and may find an item still in the offered state after it was
    // accepted. Remembering the id keeps acceptFile() to one call per item.
    QSet<QString> accepted;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (const QString &conv : node->store().chats.keys())
            for (const ChatItem &i : *node->store().chats.find(conv)) {
                if (i.out || !i.file) continue;
                if (i.file->state == FileState::offered && !accepted.contains(i.id)) {
                    accepted.insert(i.id);
                    node->acceptFile(conv, i.id);
                }
                // A failed transfer is reported and ends the process too, so the parent learns of
                // it at once and does not sit out its 30 minutes.
                if (i.file->state == FileState::done || i.file->state == FileState::failed) {
                    std::printf("saved %s %s\n", qPrintable(fileStateName(i.file->state)), qPrintable(i.file->path.value_or("-")));
                    std::fflush(stdout);
                    // Removed here so the direct run's copy does not take up disk space during the
                    // relayed run.
                    QFile::remove(i.file->path.value_or(QString()));
                    QCoreApplication::quit();
                }
            }
    });
    poll.start(20);
    QCoreApplication::exec();
    run(node->stop());
    return 0;
}

// One file to a fresh receiver process, directly or through the bridge; ns, or -1.
qint64 transfer(const QString &src, const QString &work, quint16 bridgePort)
{
    PeerProcess peerProcess(QCoreApplication::applicationFilePath(), {"receiver", work + "/b", QString::number(bridgePort)});
    QProcess &peer = peerProcess.process;
    const QStringList r = peerProcess.waitLine("ready ", 20000).split(' ');
    // Without a complete ready line there is no id or port to use, so the run counts as failed.
    if (r.size() != 3) return -1;
    auto node = makeNode(work + "/a", "A", bridgePort);
    run(node->start());
    // The file is addressed by id, so the sender first waits until it sees the receiver on the
    // bridge. Events must be processed meanwhile or that news could not arrive. After 20 s it goes
    // on anyway, and the checks at the end decide.
    if (bridgePort) {
        QDeadlineTimer seen(20000);
        while (!(node->peer(r[1]) && node->peer(r[1])->onBridge) && !seen.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    } else {
        run(node->connectTo("127.0.0.1", quint16(r[2].toUInt())));
    }
    // Process start and connecting are left out of the time. The offer, the receiver's polling
    // delay of up to 20 ms before it accepts, and the same delay before it reports the saved file
    // are included.
    QElapsedTimer t;
    t.start();
    run(node->sendFile(r[1], src));
    const QString saved = peerProcess.waitLine("saved ", 30 * 60 * 1000);
    const qint64 ns = t.nsecsElapsed();
    // Read before stop(), while the node still has its peers. A transfer that took the other route
    // than the one asked for counts as failed, so the two figures can't be mixed up.
    const bool relayed = node->peer(r[1]) && node->peer(r[1])->channel && node->peer(r[1])->channel->isRelayed();
    peer.waitForFinished(10000);
    run(node->stop());
    if (saved.section(' ', 1, 1) != "done" || relayed != (bridgePort != 0)) return -1;
    return ns;
}

int throughput(qint64 size)
{
    QTemporaryDir dir(QDir::tempPath() + "/bench_bridge-XXXXXX");
    const QString src = dir.filePath("payload.bin");
    {
        // This scope closes the file, and so flushes it, before a node reads it.
        QFile f(src);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        QByteArray block(4 << 20, Qt::Uninitialized);
        // The last block may be partial: 6 MiB is written as 4 MiB and then 2 MiB, and left ends
        // at -2 MiB.
        for (qint64 left = size; left > 0; left -= block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block.constData(), std::min<qint64>(left, block.size()));
        }
    }
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "palvero-bridge did not start\n");
        return 1;
    }
    // The bridge process is already running during the direct run, so both figures are taken under
    // the same conditions.
    const qint64 direct = transfer(src, dir.filePath("direct"), 0);
    const qint64 relayed = transfer(src, dir.filePath("relayed"), server.port);
    if (direct < 0 || relayed < 0) {
        std::fprintf(stderr, "a transfer did not finish\n");
        return 1;
    }
    const double d = mbps(size, direct), r = mbps(size, relayed);
    std::printf("file transfer, %lld MiB disk to disk between two processes on loopback\n", size >> 20);
    std::printf("  direct            %8.0f MB/s\n", d);
    std::printf("  through the bridge %7.0f MB/s   %.0f %% of direct   limit >= 60 %%   %s\n", r, 100.0 * r / d,
                r >= 0.6 * d ? "ok" : "BELOW");
    // The limit affects only the printed verdict. Exit code 1 means that no measurement was made.
    return 0;
}

int clients(int n)
{
    raiseFileLimit();
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "palvero-bridge did not start\n");
        return 1;
    }
    // Taken once the server listens and before any node exists, as the base for the later figure.
    const long idleKb = server.residentKb();
    std::vector<std::unique_ptr<BridgeClient>> nodes;
    QList<Identity> ids;
    for (int i = 0; i < n; ++i) {
        Identity id = Identity::generate(QString("Máy %1").arg(i));
        ids << id;
        // The name callback captures i by value because it can be called after this loop has moved
        // on.
        nodes.push_back(std::make_unique<BridgeClient>("127.0.0.1", id, [i] { return QString("Máy %1").arg(i); }, server.port, std::nullopt));
        nodes.back()->start(); // connects in the background
    }
    QDeadlineTimer limit(120000);
    const auto online = [&] {
        return std::count_if(nodes.begin(), nodes.end(), [](const auto &c) { return c->state() == BridgeState::online; });
    };
    while (online() < n && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (online() < n) {
        std::fprintf(stderr, "only %ld of %d nodes came online\n", long(online()), n);
        return 1;
    }
    // Half of them open a session to the other half and send a little through it.
    std::vector<std::shared_ptr<Transport>> sessions;
    // Node i opens to node n/2 + i: with 1000 nodes, 0 pairs with 500 and 499 with 999. With an
    // odd count the last node stays online without a session, so 5 nodes give 2 sessions.
    for (int i = 0; i < n / 2; ++i) {
        auto t = run(nodes[size_t(i)]->open(ids[n / 2 + i].id()));
        t->add(QByteArray(16 * 1024, 'x'));
        // Holding the pointer keeps the session owned until the memory has been read.
        sessions.push_back(t);
    }
    // Three seconds of event processing let the queued bytes travel before the server is measured.
    const QDeadlineTimer settle(3000);
    while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const long kb = server.residentKb();
    std::printf("palvero-bridge holding %d authenticated nodes and %d open sessions\n", n, n / 2);
    std::printf("  resident memory   %8.1f MB (idle %.1f MB)   limit <= 200 MB   %s\n", kb / 1024.0, idleKb / 1024.0,
                kb / 1024.0 <= 200 ? "ok" : "OVER");
    for (auto &c : nodes) run(c->stop());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator();
    const QString mode = argc > 1 ? QString(argv[1]) : QString();
    // Not for users: transfer() starts this same program in this mode to get a second process.
    if (mode == "receiver" && argc > 3) return receiver(QString::fromLocal8Bit(argv[2]), quint16(QString(argv[3]).toUInt()));
    if (mode == "clients") return clients(argc > 2 ? QString(argv[2]).toInt() : 1000);
    // The shift turns MiB into bytes and covers both branches, so the default 512 becomes
    // 536,870,912.
    return throughput((argc > 1 ? mode.toLongLong() : 512) << 20);
}
