#pragma once
// Attackers for the hostile-host tests: strangers that speak the protocol correctly, written
// with the program's own protocol code, beside an honest colleague.

#include "node_fixture.h"
#include "raw_tcp.h"

namespace palvero::test {

// Sockets a test opened by hand, closed when it ends.
struct RawSockets {
    std::vector<int> fds;
    ~RawSockets()
    {
        for (int fd : fds) ::close(fd);
    }
};

// A throwaway identity that completes a real handshake over TCP with `node` and hands back
// its end of the channel; empty when the node refused.
inline std::shared_ptr<SecureChannel> strangerChannel(ChatNode &node, const Identity &who, const char *from = "127.0.0.1",
                                                      int timeoutMs = 5000)
{
    try {
        const int fd = rawConnect(node.port(), from);
        if (fd < 0) return nullptr;
        auto transport = std::make_shared<SocketTransport>(fd);
        return run(SecureChannel::handshake(transport, who, std::nullopt, true, node.identity().id()), timeoutMs);
    } catch (...) {
        return nullptr;
    }
}

} // namespace palvero::test
