#pragma once
// The node's side of the internet bridge: one client at a time, made again when the bridge
// settings change; its roster marks peers reachable, and its sessions become secure channels
// like any other.

#include "wire/bridge_client.h"

#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace palvero {

class NodeContext;
class SecureChannel;
struct PeerState;

class BridgeLink : public QObject {
    Q_OBJECT
public:
    explicit BridgeLink(NodeContext &node); // the client is a child: it goes with this

    QCoro::Task<void> _startBridge();
    QCoro::Task<void> _stopBridge();
    void _onBridgeChanged();
    QCoro::Task<void> _onBridgeSession(QString peerId, std::shared_ptr<Transport> transport);
    QString bridgeWhere() const { return _client ? _client->where() : QString(); }
    BridgeClient *client() const { return _client; }
    // Whether a session to the peer can be asked for now.
    bool canReach(const QString &peerId) const;
    // Worth an "open": listed, or the roster is too full to tell.
    bool mayReach(const QString &peerId) const;
    bool isPeerOnline(const QString &peerId) const { return _client && _client->isPeerOnline(peerId); }
    // A relayed secure channel to the peer, registered with the node. Throws on failure.
    QCoro::Task<std::shared_ptr<SecureChannel>> _connectThrough(std::shared_ptr<PeerState> peer);
    // Tests shorten the client's time limits through this.
    std::function<void(BridgeClient &)> configure;

private:
    NodeContext &_node;
    QPointer<BridgeClient> _client;
    std::optional<BridgeState> _logged;
};

} // namespace palvero
