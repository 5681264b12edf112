#include "discovery/discovery.h"

#include "base/clock.h"
#include "wire/protocol.h"
#include "wire/secure_channel.h"

#include <nlohmann/json.hpp>

namespace palvero {

QByteArray buildAnnouncement(const QString &id, const QString &name, quint16 port,
                             const std::optional<QString> &avatarHash, bool bye)
{
    Json j = Json::object();
    j["app"] = "palvero";
    j["v"] = 1;
    j["id"] = id.toStdString();
    j["name"] = name.toStdString();
    j["port"] = port;
    // `av` and `bye` are written only when they apply; parseAnnouncement reads a missing `bye` as
    // false.
    if (avatarHash) j["av"] = avatarHash->toStdString();
    j["ver"] = kAppVersion;
    if (bye) j["bye"] = true;
    return encodeJson(j);
}

std::optional<Announcement> parseAnnouncement(const QByteArray &datagram, const QHostAddress &from,
                                              const QString &ownId, bool *ownEcho)
{
    Json j;
    try {
        j = decodeJson(datagram);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    const auto v = j.find("v");
    const auto id = jsonText(j, "id");
    const auto port = j.find("port");
    // The id length matches idFromPublicKey: 20 bytes as 40 hex characters. The number type is
    // tested before get, which would throw on a string.
    if (jsonText(j, "app") != QStringLiteral("palvero") || v == j.end() || !v->is_number_integer()
        || v->get<std::int64_t>() != 1 || !id || id->size() != 40 || port == j.end() || !port->is_number_integer())
        return std::nullopt;
    // The own announcement can come back through multicast loopback. It is reported as an echo,
    // not as a peer.
    if (*id == ownId) {
        if (ownEcho) *ownEcho = true;
        return std::nullopt;
    }
    Announcement a;
    a.id = *id;
    a.name = jsonText(j, "name").value_or(QString());
    a.avatarHash = jsonText(j, "av");
    if (const auto ver = jsonText(j, "ver")) a.version = cleanDisplayName(*ver);
    a.address = from;
    // Out-of-range ports stay visible to the node, which accepts only 1 to 65535.
    a.port = port->is_number_unsigned() && port->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())
        ? std::numeric_limits<qint64>::max()
        : port->get<std::int64_t>();
    a.bye = jsonBool(j, "bye") == true;
    return a;
}

// _lastRebuild can copy _lastDatagram because _lastDatagram is declared first. Both start at the
// current time, so _checkHealth waits 30 seconds before a first rebuild.
Discovery::Discovery(std::function<std::optional<QString>()> avatarHash, std::function<QString()> name, QString id,
                     quint16 chatPort, DiscoveryOptions options)
    : _avatarHash(std::move(avatarHash)), _name(std::move(name)), _id(std::move(id)), _chatPort(chatPort),
      _o(std::move(options)), _lastDatagram(clock::nowMs()), _lastRebuild(_lastDatagram)
{
    qRegisterMetaType<Announcement>();
    _timer.setInterval(_o.tickMs);
    connect(&_timer, &QTimer::timeout, this, [this] { _onTick(); });
}

Discovery::~Discovery() = default;

void Discovery::_open()
{
    _socket = UdpSocket::open(_o.port, 1);
    _socket->setBroadcast(true);
    _socket->setMulticastLoop(true);
    _refreshInterfaces();
    _socket->onDatagram = [this](const QByteArray &d, const QHostAddress &from) {
        // Even a datagram that _handle drops shows that the socket still receives.
        _lastDatagram = clock::nowMs();
        _handle(d, from);
    };
}

void Discovery::_refreshInterfaces()
{
    if (!_socket) return;
    const auto list = _o.interfaces();
    // When the interfaces cannot be listed, the previous addresses and memberships stay in use.
    if (!list) return;
    QList<QHostAddress> all, broadcast;
    for (const NetInterface &iface : *list) {
        if (iface.addresses.isEmpty()) continue;
        all += iface.addresses;
        if (!isTunnelInterface(iface.name)) broadcast += iface.addresses;
        // The key includes the first address, so an interface that gets a new one is joined again.
        // A failed join leaves no key and is retried on the next refresh.
        const QString key = iface.name + u':' + iface.addresses.first().toString();
        if (!_joined.contains(key) && (tapOnly || _socket->joinGroup(_o.group, iface.addresses.first())))
            _joined.insert(key);
    }
    _allAddresses = all;
    _broadcastSources = broadcast;
    if (_joined.isEmpty()) {
        if (tapOnly || _socket->joinGroup(_o.group, QHostAddress())) _joined.insert(QStringLiteral("default"));
    }
}

void Discovery::_send(const QByteArray &datagram, const QHostAddress &to, const QHostAddress &via)
{
    if (tap) tap(datagram, to, via);
    if (tapOnly) return;
    // If the interface cannot be selected, nothing is sent, since the datagram could leave through
    // the one selected before.
    if (!via.isNull() && !_socket->setMulticastInterface(via)) return;
    _socket->sendTo(datagram, to, _o.port);
}

void Discovery::announce(bool bye, std::optional<QHostAddress> to)
{
    if (!_socket) return;
    const QByteArray datagram = buildAnnouncement(_id, _name(), _chatPort, _avatarHash(), bye);
    if (to) {
        if (tap) tap(datagram, *to, QHostAddress());
        if (!tapOnly) _socket->sendTo(datagram, *to, _o.port);
        return;
    }
    for (const QHostAddress &a : _allAddresses) _send(datagram, _o.group, a);
    if (_allAddresses.isEmpty()) _send(datagram, _o.group, QHostAddress());
    for (const QHostAddress &a : _broadcastSources) {
        const QHostAddress broadcast((a.toIPv4Address() & 0xFFFFFF00u) | 0xFFu);
        if (tap) tap(datagram, broadcast, QHostAddress());
        if (!tapOnly) _socket->sendTo(datagram, broadcast, _o.port);
    }
}

void Discovery::_handle(const QByteArray &datagram, const QHostAddress &from)
{
    bool own = false;
    const auto a = parseAnnouncement(datagram, from, _id, &own);
    if (own) _heardOwnEcho = true;
    if (a) Q_EMIT announcements(*a);
}

QCoro::Task<void> Discovery::start()
{
    _open();
    auto startMdnsStep = _startMdns();
    co_await startMdnsStep;
    _timer.start();
    announce();
}

void Discovery::_onTick()
{
    if (_stopped) return;
    ++_tick;
    if (_tick % 5 == 0) _refreshInterfaces();
    if (_tick % 2 == 0 && _mdns) _mdns->announce();
    if (_tick % 15 == 0 && _mdns) {
        auto *m = _mdns.get();
        [](MdnsDiscovery *m) -> QCoro::Task<void> {
            auto refreshInterfacesStep = m->refreshInterfaces();
            co_await refreshInterfacesStep;
            m->query();
        }(m);
    }
    _checkHealth();
    announce();
}

void Discovery::_checkHealth()
{
    const qint64 now = clock::nowMs();
    if (now - _lastRebuild < 30000) return;
    // Silence counts as failure only if the own echo was heard since the last rebuild. Where
    // loopback does not work, a quiet network looks the same as a dead socket.
    const bool lanSilent = _heardOwnEcho && now - _lastDatagram >= 20000;
    const bool mdnsSilent = _mdns && _mdns->heardOwnEcho() && now - _mdns->lastPacket() >= 20000;
    if (lanSilent || mdnsSilent) _rebuild();
}

QCoro::Task<void> Discovery::_rebuild()
{
    if (_stopped) co_return;
    ++_rebuilds;
    _lastRebuild = _lastDatagram = clock::nowMs();
    _heardOwnEcho = false;
    _joined.clear();
    _socket.reset();
    auto stopMdnsStep = _stopMdns();
    co_await stopMdnsStep;
    if (_stopped) co_return;
    try {
        _open();
        auto startMdnsStep = _startMdns();
        co_await startMdnsStep;
        if (!_stopped) announce();
    } catch (const std::exception &) {
        // The next health check or restart tries again.
    }
}

QCoro::Task<void> Discovery::restart() { return _rebuild(); }

QCoro::Task<void> Discovery::_startMdns()
{
    if (_stopped || !_o.mdns) co_return;
    auto m = std::make_unique<MdnsDiscovery>(_avatarHash, _name, _id, _chatPort, _o.mdnsPort, _o.mdnsGroup, _o.interfaces);
    m->tapOnly = tapOnly;
    auto startStep = m->start();
    co_await startStep;
    if (_stopped) {
        auto stopStep = m->stop();
        co_await stopStep;
        co_return;
    }
    connect(m.get(), &MdnsDiscovery::announcements, this, &Discovery::announcements);
    _mdns = std::move(m);
}

QCoro::Task<void> Discovery::_stopMdns()
{
    auto m = std::move(_mdns);
    if (!m) co_return;
    m->disconnect(this);
    auto stopStep = m->stop();
    co_await stopStep;
}

QCoro::Task<void> Discovery::stop()
{
    if (_stopped) co_return;
    _stopped = true;
    _timer.stop();
    announce(true);
    _socket.reset();
    auto stopMdnsStep = _stopMdns();
    co_await stopMdnsStep;
}

} // namespace palvero
