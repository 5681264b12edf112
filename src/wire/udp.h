#pragma once
// A UDP socket driven on its descriptor, with the multicast options discovery needs set by
// interface address, and the machine's IPv4 interfaces.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace palvero {

struct NetInterface {
    QString name;
    QList<QHostAddress> addresses; // IPv4, without loopback and link-local
};

// The machine's IPv4 interfaces; nothing when listing fails.
std::optional<QList<NetInterface>> systemInterfaces();
using InterfaceLister = std::function<std::optional<QList<NetInterface>>()>;

// Tunnel interfaces get multicast but no subnet broadcast.
bool isTunnelInterface(const QString &name);

class UdpSocket {
public:
    // Bound to any IPv4 address on `port` with address and port reuse, TTL 1. Throws SocketError.
    static std::unique_ptr<UdpSocket> open(quint16 port, int multicastTtl = 1);
    ~UdpSocket();

    bool joinGroup(const QHostAddress &group, const QHostAddress &interfaceAddress); // null = default
    bool setMulticastInterface(const QHostAddress &interfaceAddress);
    bool setMulticastLoop(bool on);
    bool setMulticastTtl(int ttl);
    bool setBroadcast(bool on);
    bool sendTo(const QByteArray &datagram, const QHostAddress &to, quint16 port);
    quint16 localPort() const { return _port; }

    // Called for every received datagram with its source address.
    std::function<void(const QByteArray &, const QHostAddress &)> onDatagram;
    qsizetype maxDatagram = 65536;

private:
    UdpSocket(int fd, quint16 port);
    void _readAll();
    int _fd;
    quint16 _port;
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace palvero
