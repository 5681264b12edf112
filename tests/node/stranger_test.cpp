// What a stranger on the LAN can do to a node before proving any key.
#include "node_fixture.h"
#include "raw_tcp.h"

using namespace palvero;
using namespace palvero::test;

namespace {

struct Raw {
    std::vector<int> fds;
    ~Raw()
    {
        for (int fd : fds) ::close(fd);
    }
};

TEST(Strangers, DrippedFramesPinAboutTheBytesSent)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer holds freed memory back, so resident size says nothing here";
#endif
    NodeBox n("N", privateDiscoveryPort(), false);
    Raw raw;
    for (int i = 0; i < 4; ++i) {
        raw.fds.push_back(rawConnect(n.node->port()));
        ASSERT_GE(raw.fds.back(), 0);
        ASSERT_TRUE(sendFramePrefix(raw.fds.back(), quint32(SecureChannel::kMaxHelloPayload)));
    }
    // One byte per connection per turn of the loop: every byte is a read of its own.
    auto drip = [&](int rounds) {
        for (int r = 0; r < rounds; ++r) {
            for (int fd : raw.fds) ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
            QCoreApplication::processEvents();
        }
    };
    drip(200);
    const long before = residentBytes();
    drip(6000);
    waitFor([] { return false; }, 50);
    const long grown = residentBytes() - before;
    EXPECT_LT(grown, 2L << 20) << "24,000 bytes dripped grew the process by " << grown / 1024 << " KiB";
    for (int fd : raw.fds) EXPECT_NE(rawState(fd), RawState::closed); // still waiting for their frames
}

TEST(Strangers, AFrameLargerThanAHelloEndsTheHandshakeAtOnce)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    Raw raw;
    raw.fds.push_back(rawConnect(n.node->port()));
    ASSERT_TRUE(sendFramePrefix(raw.fds[0], quint32(SecureChannel::kMaxHelloPayload + 1)));
    // Its hello first, then the end.
    ASSERT_TRUE(waitFor([&] { return rawState(raw.fds[0]) == RawState::sentBytes; }, 3000));
    EXPECT_TRUE(waitFor([&] { return rawState(raw.fds[0]) == RawState::closed; }, 3000));
}

TEST(Strangers, AHandshakeEndingAfterItsNodeIsGoneTouchesNothing)
{
    Raw raw;
    {
        NodeBox n("N", privateDiscoveryPort(), false);
        raw.fds.push_back(rawConnect(n.node->port()));
        ASSERT_TRUE(waitFor([&] { return rawState(raw.fds[0]) == RawState::sentBytes; }, 3000));
    }
    // Another node may now live where the first one did; the old handshake must leave it be.
    NodeBox next("M", privateDiscoveryPort(), false);
    ::close(raw.fds[0]);
    raw.fds.clear();
    waitFor([] { return false; }, 200);
    for (int i = 0; i < ChatNode::kMaxHandshakesPerAddress; ++i) raw.fds.push_back(rawConnect(next.node->port()));
    for (int fd : raw.fds) EXPECT_TRUE(waitFor([&] { return rawState(fd) == RawState::sentBytes; }, 3000));
}

TEST(Strangers, AFinishedHandshakeFreesItsPlace)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    Raw raw;
    for (int i = 0; i < ChatNode::kMaxHandshakesPerAddress; ++i) raw.fds.push_back(rawConnect(n.node->port()));
    ASSERT_TRUE(waitFor([&] { return rawState(raw.fds.back()) == RawState::sentBytes; }, 3000));
    // One of them gives up; its place goes to the next comer from the same address, as soon
    // as the node has seen it leave.
    ::close(raw.fds.front());
    raw.fds.erase(raw.fds.begin());
    bool admitted = false;
    waitFor([&] {
        const int fd = rawConnect(n.node->port());
        RawState s = RawState::silent;
        waitFor([&] { return (s = rawState(fd)) != RawState::silent; }, 1000);
        admitted = s == RawState::sentBytes;
        if (admitted)
            raw.fds.push_back(fd);
        else
            ::close(fd);
        return admitted;
    }, 3000);
    EXPECT_TRUE(admitted);
}

} // namespace
