#pragma once
// Connected transport pairs (in memory or over loopback TCP) and handshakes for channel tests.

#include "wire/secure_channel.h"
#include "test_util.h"

#include <QHostAddress>

namespace palvero::test {

enum class Link { memory, tcp };

inline std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> connectPair(Link link)
{
    if (link == Link::memory) {
        auto [a, b] = MemoryTransport::pair();
        return {a, b};
    }
    TcpListener server;
    std::shared_ptr<Transport> accepted;
    server.onConnection = [&](int fd) { accepted = std::make_shared<SocketTransport>(fd); };
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    auto client = run(connectTcp(QHostAddress::LocalHost, server.serverPort(), 3000));
    EXPECT_TRUE(waitFor([&] { return accepted != nullptr; }));
    return {client, accepted};
}

struct ChannelPair {
    std::shared_ptr<SecureChannel> a, b;
};

// Runs both ends of a handshake at once, as two nodes would.
inline ChannelPair handshakePair(Link link, const Identity &ia, const Identity &ib,
                                 std::optional<QString> avA = std::nullopt, std::optional<QString> avB = std::nullopt)
{
    auto [ta, tb] = connectPair(link);
    auto hb = SecureChannel::handshake(tb, ib, avB, false);
    auto ha = SecureChannel::handshake(ta, ia, avA, true, ib.id());
    ChannelPair p;
    p.a = run(std::move(ha));
    p.b = run(std::move(hb));
    return p;
}

} // namespace palvero::test
