#pragma once
// The node's one connection to the internet bridge: it authenticates with the node's key, keeps
// the connection alive, reconnects with a growing delay, tracks who the server reports online,
// and carries relayed sessions. Each session is a Transport, so the secure channel runs over it
// end to end and the server only ever sees ciphertext.

#include "base/async.h"
#include "base/ordered_map.h"
#include "crypto/identity.h"
#include "wire/bridge_protocol.h"
#include "wire/transport.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace palvero {

enum class BridgeState { off, connecting, online, failed };
QString bridgeStateName(BridgeState state); // "off", "connecting", "online", "failed"

class BridgeClient;

// One relayed session, seen from this end.
class RelayTransport final : public Transport {
public:
    // Past this many unread bytes in one session the client stops reading from the server, so a
    // slow reader holds the sender back instead of filling memory.
    static constexpr qint64 kInboxBound = 4 * 1024 * 1024;
    // Bridge data frames carry at most this much of the session's bytes.
    static constexpr qsizetype kMaxPiece = 256 * 1024;

    RelayTransport(BridgeClient *client, qint64 sid) : _client(client), _sid(sid) {}

    QCoro::Task<std::optional<QByteArray>> read(int timeoutMs = -1) override;
    void add(QByteArray bytes) override;
    QCoro::Task<void> flush() override;
    void destroy() override;
    QString where() const override;
    bool isRelayed() const override { return true; }

    qint64 sid() const { return _sid; }
    bool closed() const { return _closed; }
    void closeLocally();
    void deliver(QByteArray bytes);
    qint64 unread() const { return _inboxBytes; }

private:
    friend class BridgeClient;
    QPointer<BridgeClient> _client; // null once the client is gone
    qint64 _sid;
    bool _closed = false;
    std::deque<QByteArray> _inbox;
    qint64 _inboxBytes = 0;
    WakeUp _readable;
    QString _where;
};

class BridgeClient : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRoster = 2000;
    static constexpr int kMaxSessions = 64;

    BridgeClient(QString host, Identity identity, std::function<QString()> name, quint16 port,
                 std::optional<QString> token, QObject *parent = nullptr);
    ~BridgeClient() override;

    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    QCoro::Task<void> refresh();
    // A session to the peer. Throws StateError (not online, or the server refused) or
    // TimeoutError ("Máy trung chuyển không trả lời").
    QCoro::Task<std::shared_ptr<Transport>> open(QString peerId);
    bool isPeerOnline(const QString &peerId) const;
    // Whether "open" is worth asking: listed, or possibly online beyond a roster that is full.
    bool mayBeOnline(const QString &peerId) const;
    // Peers the roster keeps before strangers when it is full (contacts, recent conversations).
    std::function<bool(const QString &peerId)> prefer;

    BridgeState state() const { return _state; }
    const std::optional<QString> &lastError() const { return _lastError; }
    const QList<Json> &iceServers() const { return _ice; }
    const OrderedMap<QString> &roster() const { return _roster; }
    bool rosterTracked() const { return _rosterTracked; }
    QString where() const { return _host + QLatin1Char(':') + QString::number(_port); }
    int sessionCount() const { return int(_sessions.size()); }
    int backoff() const { return _backoff; }
    // The delay of the reconnect timer now pending, in ms; -1 when none is.
    int pendingReconnectMs() const { return _reconnect.isActive() ? _reconnect.interval() : -1; }

    // Time limits; tests shorten them.
    int secondMs = 1000;
    int connectTimeoutMs = 10000;
    int openTimeoutMs = 20000;
    int keepAliveMs = 25000;

Q_SIGNALS:
    void changed();
    // A session a peer opened to this node.
    void incoming(const QString &peerId, std::shared_ptr<Transport> transport);

private:
    friend class RelayTransport;
    QCoro::Task<void> _connect();
    void _scheduleReconnect();
    void _lost(const QString &text);
    void _teardown(BridgeState state, std::optional<QString> text);
    QCoro::Task<void> _readLoop(std::shared_ptr<SocketTransport> socket, quint64 generation);
    QCoro::Task<void> _onFrame(const Frame &frame);
    void _onControl(const Json &m);
    void _send(const QByteArray &frame);
    QCoro::Task<void> _flushed();
    std::shared_ptr<RelayTransport> _createSession(qint64 sid);
    void _closeSession(qint64 sid);
    void _readIceServers(const Json &value);
    bool _listPeer(const QString &id, const QString &name);
    void _notify() { Q_EMIT changed(); }

    QString _host;
    Identity _identity;
    std::function<QString()> _name;
    quint16 _port;
    std::optional<QString> _token;

    BridgeState _state = BridgeState::off;
    std::optional<QString> _lastError;
    OrderedMap<QString> _roster;
    bool _rosterTracked = true;
    bool _rosterFull = false; // some online peer was left out for room
    QList<Json> _ice;
    QHash<qint64, std::shared_ptr<RelayTransport>> _sessions;
    QHash<qint64, Shared<std::shared_ptr<Transport>>> _pending;
    qint64 _nextRid = 1;
    int _backoff = 1;
    bool _stopped = false;
    bool _connecting = false;
    std::shared_ptr<SocketTransport> _socket;
    quint64 _generation = 0;
    QTimer _reconnect, _keepAlive;
    WakeUp _drained; // a session's reader took bytes
};

} // namespace palvero
