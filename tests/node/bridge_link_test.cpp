// Two nodes that cannot reach each other directly meet through a bridge server.
#include "bridge_server.h"
#include "node_fixture.h"
#include "node_test_access.h"
#include "store/store.h"
#include "wire/bridge_client.h"

using namespace palvero;
using namespace palvero::test;

namespace {

// Edits a copy of the node's present settings, so fields other than the bridge ones keep their
// values. With `on` false the host and port stay filled in and the flag alone turns the bridge
// off.
void useBridge(ChatNode &node, quint16 port, bool on = true)
{
    AppSettings s = node.settings();
    s.bridgeEnabled = on;
    s.bridgeHost = " 127.0.0.1 ";
    s.bridgePort = port;
    run(node.applySettings(s));
}

struct Bridge {
    BridgeServer server {[] {
        BridgeServerConfig c;
        c.listen = QHostAddress::LocalHost;
        // Port 0 lets the system pick a free port, so the number to connect to is known only from
        // server.port() after listen().
        c.port = 0;
        return c;
    }()};
    Bridge() { EXPECT_TRUE(server.listen()); }
};

TEST(NodeBridge, TextsTravelThroughTheBridgeAndStopWithIt)
{
    auto bridge = std::make_unique<Bridge>();
    const quint16 port = bridge->server.port();
    NodeBox a("An", 0, false), b("Bình", 0, false);
    EXPECT_EQ(a.node->bridgeClient(), nullptr); // nothing configured
    EXPECT_EQ(a.node->bridgeWhere(), "");
    useBridge(*a.node, port);
    useBridge(*b.node, port);
    EXPECT_EQ(a.node->bridgeWhere(), QString("127.0.0.1:%1").arg(port));
    ASSERT_TRUE(waitFor([&] {
        auto pb = a.node->peer(b.id()), pa = b.node->peer(a.id());
        return pb && pb->onBridge && pa && pa->onBridge;
    }));
    EXPECT_TRUE(a.node->peer(b.id())->remoteOnly());
    EXPECT_TRUE(a.node->canContact(b.id()));

    const ChatItem sent = run(a.node->sendText(b.id(), "gửi qua máy trung chuyển"));
    ASSERT_TRUE(waitFor([&] { auto *i = a.node->store().findForUpdate(b.id(), sent.id); return i && i->status == MessageStatus::delivered; }));
    ASSERT_EQ(b.node->messages(a.id()).size(), 1);
    EXPECT_EQ(b.node->messages(a.id())[0].text, "gửi qua máy trung chuyển");
    const auto channel = a.node->peer(b.id())->channel;
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->where(), QString("qua 127.0.0.1:%1").arg(port));
    EXPECT_TRUE(channel->isRelayed());
    // And back, over the session the other side opened.
    const ChatItem reply = run(b.node->sendText(a.id(), "đã nhận"));
    ASSERT_TRUE(waitFor([&] { auto *i = b.node->store().findForUpdate(a.id(), reply.id); return i && i->status == MessageStatus::delivered; }));

    // The bridge goes away: the relayed channel ends and nobody is reachable through it.
    bridge.reset();
    ASSERT_TRUE(waitFor([&] { return a.node->bridgeClient()->state() == BridgeState::failed; }));
    ASSERT_TRUE(waitFor([&] { return !a.node->peer(b.id())->connected() && !a.node->peer(b.id())->onBridge; }));
    EXPECT_FALSE(a.node->canContact(b.id()));

    // Turned off in the settings: the client goes.
    useBridge(*a.node, port, false);
    EXPECT_EQ(a.node->bridgeClient(), nullptr);
}

TEST(NodeBridge, ARemovedPeerGetsNoPlaceFromTheRoster)
{
    Bridge bridge;
    NodeBox a("An", 0, false), b("Bình", 0, false), c("Chi", 0, false);
    useBridge(*a.node, bridge.server.port());
    useBridge(*b.node, bridge.server.port());
    ASSERT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->onBridge; }));
    run(a.node->deleteConversation(b.id()));
    EXPECT_FALSE(a.node->peer(b.id()));
    useBridge(*c.node, bridge.server.port()); // another roster change
    // Seeing c proves that a has handled a roster sent after the deletion. Without this wait the
    // last check could pass merely because no roster had come yet.
    ASSERT_TRUE(waitFor([&] { return a.node->peer(c.id()) && a.node->peer(c.id())->onBridge; }));
    EXPECT_FALSE(a.node->peer(b.id()));
}

// Everything between a node and the bridge, recorded on the way.
struct RecordingProxy {
    TcpListener listener;
    quint16 target;
    QByteArray seen;
    explicit RecordingProxy(quint16 to) : target(to)
    {
        listener.onConnection = [this](int fd) { startDetached(pipe(fd), "proxy"); };
        listener.listen(QHostAddress::LocalHost, 0);
    }
    QCoro::Task<void> pipe(int fd)
    {
        auto inside = std::make_shared<SocketTransport>(fd);
        QCoro::Task<std::shared_ptr<SocketTransport>> connecting = connectTcp(QHostAddress::LocalHost, target, 2000);
        auto outside = co_await connecting;
        // One direction is detached and the other awaited so that both run at once. Awaiting them
        // one after the other would hold back the bridge's answers until the node had closed its
        // side.
        startDetached(pump(inside, outside), "proxy out");
        QCoro::Task<void> back = pump(outside, inside);
        co_await back;
    }
    QCoro::Task<void> pump(std::shared_ptr<SocketTransport> from, std::shared_ptr<SocketTransport> to)
    {
        while (true) {
            QCoro::Task<std::optional<QByteArray>> reading = from->read();
            const auto chunk = co_await reading;
            if (!chunk) break;
            // Both directions land in the same buffer, in order of arrival, so it can be searched
            // but not parsed.
            seen += *chunk;
            to->add(*chunk);
        }
        to->destroy();
    }
};

TEST(NodeBridge, TheBridgeSeesOnlyCiphertext)
{
    Bridge bridge;
    RecordingProxy proxy(bridge.server.port());
    NodeBox a("An", 0, false), b("Bình", 0, false);
    useBridge(*a.node, proxy.listener.serverPort());
    useBridge(*b.node, bridge.server.port());
    ASSERT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->onBridge; }));
    const QString secret = "Mật khẩu wifi phòng họp là 8899-BÍ-MẬT";
    const ChatItem sent = run(a.node->sendText(b.id(), secret));
    ASSERT_TRUE(waitFor([&] { auto *i = a.node->store().findForUpdate(b.id(), sent.id); return i && i->status == MessageStatus::delivered; }));
    EXPECT_EQ(b.node->messages(a.id()).value(0).text, secret);
    EXPECT_GT(proxy.seen.size(), 1000); // the handshake and the message went this way
    EXPECT_FALSE(proxy.seen.contains(secret.toUtf8()));
    EXPECT_FALSE(proxy.seen.contains(QString("wifi phòng họp").toUtf8()));
    EXPECT_TRUE(proxy.seen.contains("Bình")); // the roster is plain, as it must be for the server
}

} // namespace
