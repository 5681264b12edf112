#pragma once
// Plain TCP clients for playing a hostile stranger against a node: no handshake, bytes by hand.

#include <QHostAddress>
#include <QString>
#include <QtEndian>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace palvero::test {

// A connected, non-blocking descriptor to `to`:`port`, from `from` (any 127.x address, or one of
// the host's own); -1 on failure.
inline int rawConnect(quint16 port, const char *from = "127.0.0.1", const char *to = "127.0.0.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The 4-byte prefix that announces a frame of `size` bytes.
inline bool sendFramePrefix(int fd, quint32 size)
{
    char prefix[4];
    qToBigEndian<quint32>(size, prefix);
    return ::send(fd, prefix, 4, MSG_NOSIGNAL) == 4;
}

// What the other end did so far: sent something (its hello), closed, or neither yet.
enum class RawState { sentBytes, closed, silent };
inline RawState rawState(int fd)
{
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) return RawState::sentBytes;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return RawState::closed;
    return RawState::silent;
}

// Reads whatever the other end sent; true once it has closed the connection.
inline bool rawClosed(int fd)
{
    char buf[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Resident memory of this process, in bytes.
inline long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace palvero::test
