// Node figures: message round trips between two nodes, the idle cost of a busy node, and the
// memory strangers can pin before a handshake.
#include "base/allocator.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "bench_util.h"
#include "loopback_node.h"
#include "raw_tcp.h"
#include "node_test_access.h"
#include "store/store.h"

#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

using namespace palvero;
using namespace palvero::bench;

namespace {

std::unique_ptr<ChatNode> makeNode(const QString &folder, const QString &name, quint16 discoveryPort, bool discovery = true)
{
    const ChatNode::Options o = test::loopbackNodeOptions(discoveryPort, discovery);
    Identity id = Identity::generate(name);
    auto store = std::make_shared<ChatStore>(folder);
    auto node = std::make_unique<ChatNode>(folder + "/downloads", id, folder + "/identity.json", AppSettings(), store, o);
    run(node->start());
    return node;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[size_t(p * double(v.size() - 1))];
}

// The same exchange without the node: a frame there and back over loopback TCP.
std::vector<double> bareRoundTrips(int count, int size)
{
    TcpListener server;
    server.listen(QHostAddress::LocalHost, 0);
    std::shared_ptr<Transport> accepted;
    server.onConnection = [&](int fd) { accepted = std::make_shared<SocketTransport>(fd); };
    auto client = run(connectTcp(QHostAddress::LocalHost, server.serverPort(), 3000));
    loop::waitFor([&] { return accepted != nullptr; });
    auto echo = [](std::shared_ptr<Transport> t) -> QCoro::Task<void> {
        FrameReader r(t);
        while (auto f = co_await r.next()) {
            t->add(encodeFrame(f->view()));
            co_await t->flush();
        }
    }(accepted);
    FrameReader reader(client);
    std::vector<double> out;
    const QByteArray payload(size, 'x');
    for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        client->add(encodeFrame(payload));
        run(client->flush());
        run(reader.next());
        out.push_back(t.nsecsElapsed() / 1e6);
    }
    client->destroy();
    return out;
}

int roundTrips()
{
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    auto a = makeNode(dir.filePath("a"), "A", port), b = makeNode(dir.filePath("b"), "B", port);
    const QString bId = b->identity().id();
    loop::waitFor([&] { return a->peer(bId) && a->peer(bId)->port; });
    run(NodeTestAccess::inside(*a).ensureConnected(bId));
    const int count = 2000;
    std::vector<double> ms;
    ms.reserve(count);
    const auto aAtB = b->peer(a->identity().id()), bAtA = a->peer(bId);
    for (int i = 0; i < count; ++i) {
        // 2000 messages and their acks back to back are more than each side's flood guard lets
        // through (600, then 10 a second); a dropped one would wait half a minute for the outbox.
        // What is measured here is the round trip, so the guards are topped up.
        aAtB->tokens = bAtA->tokens = 600;
        QElapsedTimer t;
        t.start();
        const ChatItem item = run(a->sendText(bId, QString("tin nhắn số %1 để đo thời gian").arg(i)));
        loop::waitFor([&] { return a->store().findForUpdate(bId, item.id)->status == MessageStatus::delivered; });
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    const auto bare = bareRoundTrips(count, 120);
    const double median = percentile(ms, 0.5), p99 = percentile(ms, 0.99), slowest = percentile(ms, 1.0);
    const bool ok = median <= 0.25 && p99 <= 1.0;
    std::printf("round trip sendText -> delivered, %d messages: median %.3f ms (goal <= 0.25 ms), 99th percentile %.3f ms "
                "(goal <= 1 ms) %s, slowest %.3f ms; the receiver stores each message on disk before acknowledging it\n"
                "      bare loopback TCP ping-pong of a 120-byte frame: median %.3f ms, 99th percentile %.3f ms\n",
                count, median, p99, ok ? "PASS" : "FAIL", slowest, percentile(bare, 0.5), percentile(bare, 0.99));
    run(a->stop());
    run(b->stop());
    return ok ? 0 : 1;
}

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int idle()
{
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    auto node = makeNode(dir.path(), "N", port);
    for (int i = 0; i < 2000; ++i) node->addContact(QString("%1").arg(i, 40, 16, QChar('0')), QString("Người %1").arg(i));
    // 50 open channels to peers that stay quiet but answer pings.
    std::vector<std::shared_ptr<SecureChannel>> peers;
    for (int i = 0; i < 50; ++i) {
        auto [x, y] = MemoryTransport::pair();
        const Identity pid = Identity::generate("p");
        auto hn = SecureChannel::handshake(y, node->identity(), std::nullopt, false);
        auto hp = SecureChannel::handshake(x, pid, std::nullopt, true);
        auto theirs = run(std::move(hn));
        peers.push_back(run(std::move(hp)));
        NodeTestAccess::inside(*node).registerChannel(theirs);
    }
    run(node->store().flush());
    QElapsedTimer wall;
    wall.start();
    const double before = cpuSeconds();
    QEventLoop idleLoop; // a real wait: the loop sleeps until a timer or a socket wakes it
    QTimer::singleShot(20000, &idleLoop, &QEventLoop::quit);
    idleLoop.exec();
    const double share = (cpuSeconds() - before) / (wall.nsecsElapsed() / 1e9) * 100;
    const bool ok = share <= 1.0;
    std::printf("idle: a node with %d known peers and 50 open channels used %.2f %% of one core over 20 s of ticks and "
                "announcements (target <= 1 %%) %s\n",
                node->peerCount(), share, ok ? "PASS" : "FAIL");
    run(node->stop());
    return ok ? 0 : 1;
}

// Strangers who announce the largest frame and send it a byte at a time, before any handshake.
int strangers()
{
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    auto node = makeNode(dir.path(), "N", port, false);
    constexpr int kConnections = 4;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
        fds.push_back(test::rawConnect(node->port()));
        test::sendFramePrefix(fds.back(), quint32(SecureChannel::kMaxHelloPayload));
    }
    loop::waitFor([] { return false; }, 200);
    const long before = test::residentBytes();
    QElapsedTimer wall;
    wall.start();
    qint64 dripped = 0;
    // Up to one byte short of the frame, for at most 8 s.
    while (wall.elapsed() < 8000 && dripped < kConnections * (SecureChannel::kMaxHelloPayload - 1)) {
        for (int fd : fds) dripped += ::send(fd, "x", 1, MSG_NOSIGNAL) == 1;
        QCoreApplication::processEvents();
    }
    const long grown = test::residentBytes() - before;
    int open = 0;
    for (int fd : fds) open += test::rawState(fd) != test::RawState::closed;
    // What a connection may pin: the largest frame before a handshake, and one read's buffer.
    const long limit = kConnections * (SecureChannel::kMaxHelloPayload + SocketTransport::kReadChunk);
    const bool ok = grown <= limit;
    std::printf("strangers: %d connections dripped %lld bytes of announced %lld-byte frames one byte at a time "
                "(%d still waiting): resident memory grew %.2f MB (limit: a frame and a read buffer per connection, "
                "%.2f MB) %s\n",
                kConnections, (long long)dripped, (long long)SecureChannel::kMaxHelloPayload, open, grown / 1048576.0,
                limit / 1048576.0,
                ok ? "PASS" : "FAIL");
    for (int fd : fds) ::close(fd);
    run(node->stop());
    return ok ? 0 : 1;
}

int runMode(const QString &mode)
{
    if (mode == "roundtrip") return roundTrips();
    if (mode == "idle") return idle();
    if (mode == "strangers") return strangers();
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator(); // as the program does
    return runModes(argc, argv, {"roundtrip", "idle", "strangers"}, runMode);
}
