#include "node/bridge_link.h"
#include "base/app_log.h"
#include "crypto/identity.h"
#include "node/node_context.h"
#include "store/settings.h"
#include "store/store.h"

namespace palvero {

BridgeLink::BridgeLink(NodeContext &node) : _node(node) {}

QCoro::Task<void> BridgeLink::_startBridge()
{
    QCoro::Task<void> stopping = _stopBridge();
    co_await stopping;
    const AppSettings &s = _node.settings();
    if (!s.bridgeConfigured() || _node.stopped()) {
        _node.notifyScreens();
        co_return;
    }
    const QString token = s.bridgeToken.trimmed();
    const Identity identity = _node.identity();
    NodeContext *node = &_node;
    auto *client = new BridgeClient(s.bridgeHost.trimmed(), identity, [node] { return node->identity().name(); },
                                    quint16(std::clamp<qint64>(s.bridgePort, 0, 65535)),
                                    token.isEmpty() ? std::nullopt : std::optional<QString>(token), this);
    client->prefer = [node](const QString &id) { return node->store().contacts.contains(id) || node->store().chats.contains(id); };
    if (configure) configure(*client);
    _client = client;
    connect(client, &BridgeClient::changed, this, [this, client] {
        if (_client == client) _onBridgeChanged();
    });
    connect(client, &BridgeClient::incoming, this, [this, client](const QString &peer, std::shared_ptr<Transport> t) {
        if (_client != client) {
            t->destroy();
            return;
        }
        startDetached(_onBridgeSession(peer, std::move(t)), QStringLiteral("nhận phiên qua máy trung chuyển"));
    });
    // Connecting may take the full time limit; nothing waits for it (saving the settings
    // included). The client's changes tell the rest.
    startDetached(client->start(), QStringLiteral("kết nối máy trung chuyển"));
    _onBridgeChanged();
}

QCoro::Task<void> BridgeLink::_stopBridge()
{
    QPointer<BridgeClient> old = _client;
    // Cleared before the wait, so that canReach says no at once and nobody opens a session on a
    // client that is stopping.
    _client = nullptr;
    // Lets the next client's first state be logged even if it equals the last one.
    _logged.reset();
    for (const auto &p : _node.peerTable()) p->onBridge = false;
    if (!old) co_return;
    // Comes before stop, so that changes made while stopping no longer reach this object.
    old->disconnect(this);
    QCoro::Task<void> stopping = old->stop();
    co_await stopping;
    // The client may have been deleted during the wait, which the QPointer shows as null.
    if (old) old->deleteLater();
}

void BridgeLink::_onBridgeChanged()
{
    if (!_client) return;
    const BridgeState state = _client->state();
    if (_logged != state) {
        _logged = state;
        QString line = QStringLiteral("Máy trung chuyển: ") + bridgeStateName(state);
        if (_client->lastError()) line += QStringLiteral(" (") + *_client->lastError() + QLatin1Char(')');
        qCInfo(lcBridge).noquote() << line;
    }
    const auto &roster = _client->roster();
    const QString own = _node.identity().id();
    for (const QString &id : roster.keys()) {
        if (id == own || _node.store().removed.contains(id)) continue;
        const QString name = *roster.find(id);
        // A change of the roster costs a lookup per listed peer, not a new peer's work again.
        if (auto known = _node.peer(id); known && known->onBridge && (name.isEmpty() || known->contact->name == name)) continue;
        auto p = _node.admitPeer(id, name.isEmpty() ? std::nullopt : std::optional<QString>(name));
        p->onBridge = true;
    }
    for (const auto &p : _node.peerTable())
        if (!roster.contains(p->id())) p->onBridge = false;
    _node.notifyScreens();
}

QCoro::Task<void> BridgeLink::_onBridgeSession(QString peerId, std::shared_ptr<Transport> transport)
{
    const QPointer<BridgeLink> alive(this);
    try {
        QCoro::Task<std::shared_ptr<SecureChannel>> hs =
            SecureChannel::handshake(transport, _node.identity(), _node.ownAvatarHash(), false, peerId);
        std::shared_ptr<SecureChannel> channel = co_await hs;
        if (!alive || _node.stopped()) {
            channel->close();
            co_return;
        }
        _node.registerChannel(channel);
    } catch (...) {
        // Not logged: anyone on the bridge can open sessions that fail, and would fill the log.
        transport->destroy();
    }
}

bool BridgeLink::canReach(const QString &peerId) const
{
    return _client && _client->state() == BridgeState::online && _client->isPeerOnline(peerId);
}

bool BridgeLink::mayReach(const QString &peerId) const { return _client && _client->mayBeOnline(peerId); }

QCoro::Task<std::shared_ptr<SecureChannel>> BridgeLink::_connectThrough(std::shared_ptr<PeerState> peer)
{
    if (!_client) throw StateError("Chưa kết nối máy trung chuyển");
    const QPointer<BridgeLink> alive(this);
    QCoro::Task<std::shared_ptr<Transport>> opening = _client->open(peer->id());
    std::shared_ptr<Transport> transport = co_await opening;
    if (!alive) {
        transport->destroy();
        co_return std::shared_ptr<SecureChannel>();
    }
    try {
        QCoro::Task<std::shared_ptr<SecureChannel>> hs =
            SecureChannel::handshake(transport, _node.identity(), _node.ownAvatarHash(), true, peer->id());
        std::shared_ptr<SecureChannel> channel = co_await hs;
        if (!alive) {
            channel->close();
            co_return std::shared_ptr<SecureChannel>();
        }
        co_return _node.registerChannel(channel);
    } catch (...) {
        transport->destroy();
        throw;
    }
}

} // namespace palvero
