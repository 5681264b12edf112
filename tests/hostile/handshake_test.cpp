// Handshake places: connections that never finish their hello cannot keep a colleague out.
#include "hostile_fixture.h"
#include "node_test_access.h"

using namespace palvero;
using namespace palvero::test;

namespace {

QByteArray address(int i) { return QByteArray("127.0.0.") + QByteArray::number(i); }

TEST(HandshakePlaces, NewcomersTakeThePlaceOfTheOldestIdleOneOfTheBusiestAddress)
{
    // Each case opens addresses × perAddress connections, and exactly `open` of them must survive:
    // the second opens 10 × 4 = 40 and expects kMaxHandshakes left.
    struct Case {
        const char *name;
        int addresses, perAddress, open;
    };
    const Case cases[] = {
        {"one address", 1, 6, ChatNode::kMaxHandshakesPerAddress},
        {"many addresses", 10, 4, ChatNode::kMaxHandshakes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NodeBox n("N", privateDiscoveryPort(), false);
        RawSockets raw;
        for (int a = 0; a < c.addresses; ++a)
            for (int i = 0; i < c.perAddress; ++i) {
                raw.fds.push_back(rawConnect(n.node->port(), address(a + 2).constData()));
                ASSERT_GE(raw.fds.back(), 0);
                // One at a time, so "oldest" has a meaning.
                ASSERT_TRUE(waitFor([&] { return rawState(raw.fds.back()) != RawState::silent; }, 3000));
            }
        // The condition never holds, so this spends the full 300 ms and lets the last drops reach
        // the sockets before they are sampled.
        waitFor([] { return false; }, 300);
        std::vector<bool> closed;
        for (int fd : raw.fds) closed.push_back(rawClosed(fd));
        EXPECT_EQ(std::count(closed.begin(), closed.end(), false), c.open);
        // Within an address, the ones dropped are the first that came.
        for (int a = 0; a < c.addresses; ++a) {
            // closed follows the order of raw.fds, address by address, so with 4 per address the
            // slice for a = 2 is indexes 8 to 11.
            const auto first = closed.begin() + a * c.perAddress, last = first + c.perAddress;
            // The slice must read closed first, then open: {true, true, false, false} passes,
            // {true, false, true, false} fails. If all are closed, firstOpen equals last and the
            // search below covers nothing.
            const auto firstOpen = std::find(first, last, false);
            EXPECT_EQ(std::find(firstOpen, last, true), last) << "address " << a;
        }
    }
}

TEST(HandshakePlaces, AConnectionSilentPastTheFirstBytesDeadlineIsDroppedADrippingOneIsNot)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    RawSockets raw;
    raw.fds.push_back(rawConnect(n.node->port()));
    raw.fds.push_back(rawConnect(n.node->port()));
    ASSERT_TRUE(sendFramePrefix(raw.fds[1], 300));
    // Sampled 500 ms before the deadline to show the silent socket is not dropped early; the wait
    // below then allows for timer slack.
    waitFor([] { return false; }, ChatNode::kFirstBytesMs - 500);
    EXPECT_FALSE(rawClosed(raw.fds[0]));
    EXPECT_TRUE(waitFor([&] { return rawClosed(raw.fds[0]); }, 2000));
    EXPECT_FALSE(rawClosed(raw.fds[1]));
}

TEST(HandshakePlaces, AColleagueConnectsWhileEightAddressesKeepEveryPlaceTaken)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    NodeBox colleague("Đồng nghiệp", privateDiscoveryPort(), false);
    for (const bool drip : {false, true}) {
        SCOPED_TRACE(drip ? "dripping" : "silent");
        // 8 addresses × 4 connections, each reopened as soon as the node drops it.
        std::vector<std::pair<QByteArray, int>> holders;
        for (int a = 0; a < 8; ++a)
            for (int i = 0; i < 4; ++i) holders.push_back({address(a + 2), -1});
        auto tend = [&] {
            for (auto &[from, fd] : holders) {
                if (fd >= 0 && rawClosed(fd)) {
                    ::close(fd);
                    fd = -1;
                }
                if (fd < 0) {
                    fd = rawConnect(n.node->port(), from.constData());
                    if (drip && fd >= 0) sendFramePrefix(fd, 4000);
                } else if (drip) {
                    ::send(fd, "x", 1, MSG_NOSIGNAL);
                }
            }
        };
        QTimer tending;
        QObject::connect(&tending, &QTimer::timeout, tend);
        tend();
        tending.start(drip ? 100 : 10);
        waitFor([] { return false; }, 500);
        for (int attempt = 0; attempt < 5; ++attempt) {
            SCOPED_TRACE(attempt);
            ASSERT_TRUE(waitFor([&] { return n.node->handshakesInProgress() == ChatNode::kMaxHandshakes; }, 3000))
                << "the attack does not hold every place";
            std::shared_ptr<PeerState> p;
            EXPECT_NO_THROW(p = run(colleague.node->connectTo("127.0.0.1", n.node->port()), 5000));
            ASSERT_TRUE(p);
            EXPECT_EQ(p->id(), n.id());
            ASSERT_TRUE(waitFor([&] { return n.node->peer(colleague.id()) && n.node->peer(colleague.id())->connected(); }));
            // A text goes through too.
            const ChatItem sent = run(colleague.node->sendText(n.id(), QString("Chào %1").arg(attempt)));
            EXPECT_TRUE(waitFor([&] { return n.node->store().findForUpdate(colleague.id(), sent.id); }));
            p->channel->close();
            waitFor([&] { return !n.node->peer(colleague.id())->connected(); }, 2000);
        }
        tending.stop();
        for (auto &[from, fd] : holders)
            if (fd >= 0) ::close(fd);
    }
}

TEST(HandshakePlaces, RefusalsAreLoggedOncePerAddressAMinute)
{
    AppLog::resetForTest();
    NodeBox n("N", privateDiscoveryPort(), false);
    RawSockets raw;
    for (int i = 0; i < 40; ++i) raw.fds.push_back(rawConnect(n.node->port(), "127.0.0.7"));
    // With the oldest dropped first, the last kMaxHandshakesPerAddress sockets stay, so this index
    // is the newest one that has to go. For a limit of 4 it would be 35.
    waitFor([&] { return rawClosed(raw.fds[40 - ChatNode::kMaxHandshakesPerAddress - 1]); }, 3000);
    // Leaves time for a surplus log line to turn up before counting.
    waitFor([] { return false; }, 200);
    // Matches the node's log wording, so changing that message makes this count 0.
    const QStringList lines = AppLog::recent().filter("Từ chối kết nối từ 127.0.0.7");
    EXPECT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
}

} // namespace
