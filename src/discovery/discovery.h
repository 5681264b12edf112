#pragma once
// LAN announcements: every node multicasts and broadcasts a small JSON datagram every two
// seconds and listens for everybody else's; mDNS runs beside it and feeds the same stream.

#include "wire/udp.h"
#include "discovery/announcement.h"
#include "discovery/discovery_mdns.h"
#include "discovery/discovery_options.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace palvero {

QByteArray buildAnnouncement(const QString &id, const QString &name, quint16 port,
                             const std::optional<QString> &avatarHash, bool bye);
// Nothing for a datagram to drop; `ownEcho` is set when it carries the own id.
std::optional<Announcement> parseAnnouncement(const QByteArray &datagram, const QHostAddress &from,
                                              const QString &ownId, bool *ownEcho);

class Discovery : public QObject {
    Q_OBJECT
public:
    Discovery(std::function<std::optional<QString>()> avatarHash, std::function<QString()> name, QString id,
              quint16 chatPort, DiscoveryOptions options = {});
    ~Discovery() override;

    QCoro::Task<void> start();
    void announce(bool bye = false, std::optional<QHostAddress> to = std::nullopt);
    QCoro::Task<void> restart();
    QCoro::Task<void> stop();

    bool heardOwnEcho() const { return _heardOwnEcho; }
    bool heardOwnAnnouncements() const { return _heardOwnEcho || (_mdns && _mdns->heardOwnEcho()); }
    MdnsDiscovery *mdnsDiscovery() const { return _mdns.get(); }
    bool hasSocket() const { return bool(_socket); }
    int rebuilds() const { return _rebuilds; }
    const QSet<QString> &joined() const { return _joined; }

    // The steps of the tick, reachable from tests.
    void _onTick();
    void _checkHealth();
    void _refreshInterfaces();
    void _handle(const QByteArray &datagram, const QHostAddress &from);

    // Tests watch what would be sent (datagram, destination, outgoing interface or null for the
    // default) instead of sending it.
    std::function<void(const QByteArray &, const QHostAddress &, const QHostAddress &)> tap;
    bool tapOnly = false;

Q_SIGNALS:
    void announcements(const palvero::Announcement &announcement);

private:
    void _open();
    QCoro::Task<void> _rebuild();
    QCoro::Task<void> _startMdns();
    QCoro::Task<void> _stopMdns();
    void _send(const QByteArray &datagram, const QHostAddress &to, const QHostAddress &via);

    std::function<std::optional<QString>()> _avatarHash;
    std::function<QString()> _name;
    QString _id;
    quint16 _chatPort;
    DiscoveryOptions _o;
    std::unique_ptr<UdpSocket> _socket;
    QTimer _timer;
    qint64 _tick = 0;
    QList<QHostAddress> _allAddresses, _broadcastSources;
    QSet<QString> _joined;
    qint64 _lastDatagram, _lastRebuild;
    bool _heardOwnEcho = false;
    bool _stopped = false;
    int _rebuilds = 0;
    std::unique_ptr<MdnsDiscovery> _mdns;
};

} // namespace palvero
