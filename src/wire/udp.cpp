/*
 * Lists the host's usable IPv4 interfaces and runs a non-blocking IPv4 UDP socket for unicast,
 * multicast and broadcast. open() configures and binds the descriptor, and from then on a read
 * notifier passes incoming datagrams to onDatagram while the event loop runs. Datagrams that are
 * read while no callback is set are lost. Failing to open throws, whereas the later option calls
 * and sendTo() report failure by returning false.
 */
#include "wire/udp.h"

#include "base/errors.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace palvero {

// An interface that is down, or has just loopback, link-local or IPv6 addresses, is left out, so
// each listed entry has at least one address.
std::optional<QList<NetInterface>> systemInterfaces()
{
    QList<NetInterface> out;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        if (!(iface.flags() & QNetworkInterface::IsUp)) continue;
        NetInterface n;
        n.name = iface.name();
        for (const QNetworkAddressEntry &e : iface.addressEntries()) {
            const QHostAddress a = e.ip();
            if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback() || a.isLinkLocal()) continue;
            n.addresses.append(a);
        }
        if (!n.addresses.isEmpty()) out.append(n);
    }
    return out;
}

// Goes by the start of the name, in either case: "wg0" and "TUN1" match, "eth0" does not.
bool isTunnelInterface(const QString &name)
{
    static const QRegularExpression re("^(utun|tun|tap|ppp|ipsec|wg|gif|stf)", QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

namespace {
// Converts to network byte order. An address with no IPv4 form becomes 0.0.0.0.
in_addr v4(const QHostAddress &a)
{
    in_addr out {};
    out.s_addr = htonl(a.toIPv4Address());
    return out;
}
} // namespace

std::unique_ptr<UdpSocket> UdpSocket::open(quint16 port, int multicastTtl)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto fail = [&](const char *step) {
        // Read before close(), which may overwrite errno.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw SocketError(QStringLiteral("Cannot open UDP port %1 (%2): %3 (errno = %4)")
                              .arg(port).arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(err))).arg(err));
    };
    if (fd < 0) fail("socket");
    const int one = 1;
    // Both reuse options must be set before bind() to let several sockets share the port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("reuse address");
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) fail("reuse port");
    // A unicast TTL of 1 keeps datagrams on the local link, since a router will not forward them.
    const int ttl = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    const int mttl = multicastTtl;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) fail("bind");
    // For port 0 the kernel picks a free port, so the real number is read back.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return std::unique_ptr<UdpSocket>(new UdpSocket(fd, ntohs(sa.sin_port)));
}

UdpSocket::UdpSocket(int fd, quint16 port) : _fd(fd), _port(port)
{
    _notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { _readAll(); });
}

UdpSocket::~UdpSocket()
{
    // The notifier has to go before the descriptor it watches is closed.
    _notifier.reset();
    ::close(_fd);
}

void UdpSocket::_readAll()
{
    // The extra byte makes an oversized datagram arrive longer than maxDatagram, so it can be told
    // apart from one that fits exactly.
    QByteArray buffer(maxDatagram + 1, Qt::Uninitialized);
    // Bounded per wake-up so a flood cannot starve the loop.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from {};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(_fd, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // EAGAIN or a socket error: nothing to take now
        }
        // A zero-length datagram is valid in UDP and is passed on as an empty array; it does not
        // mean the end of input.
        if (onDatagram) onDatagram(QByteArray(buffer.constData(), n), QHostAddress(ntohl(from.sin_addr.s_addr)));
    }
}

// A null iface lets the kernel choose the interface. EADDRINUSE means the group was already joined
// there, so repeating a join counts as success.
bool UdpSocket::joinGroup(const QHostAddress &group, const QHostAddress &iface)
{
    ip_mreq m {};
    m.imr_multiaddr = v4(group);
    m.imr_interface.s_addr = iface.isNull() ? htonl(INADDR_ANY) : v4(iface).s_addr;
    return ::setsockopt(_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE;
}

bool UdpSocket::setMulticastInterface(const QHostAddress &iface)
{
    const in_addr a = v4(iface);
    return ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
}

// Decides whether multicast sent from this host is also delivered to listeners on the same host.
bool UdpSocket::setMulticastLoop(bool on)
{
    const unsigned char v = on ? 1 : 0;
    return ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) == 0;
}

bool UdpSocket::setMulticastTtl(int ttl)
{
    const int v = ttl;
    return ::setsockopt(_fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) == 0;
}

// Without this option the kernel refuses to send to a broadcast address.
bool UdpSocket::setBroadcast(bool on)
{
    const int v = on ? 1 : 0;
    return ::setsockopt(_fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

// True means the kernel took the whole datagram, not that it arrived. A full send buffer also
// gives false, and nothing is queued for a retry.
bool UdpSocket::sendTo(const QByteArray &datagram, const QHostAddress &to, quint16 port)
{
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = v4(to);
    return ::sendto(_fd, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&sa), sizeof sa)
        == datagram.size();
}

} // namespace palvero
