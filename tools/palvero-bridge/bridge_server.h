#pragma once
// The internet bridge an organisation runs for its nodes: it authenticates each node by its key,
// tells nodes who else is online, and passes relayed sessions' bytes between two nodes without
// reading them (the nodes' secure channel runs inside).

#include "base/json.h"
#include "wire/bridge_protocol.h"
#include "wire/transport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <list>
#include <memory>
#include <optional>

namespace palvero {

struct BridgeOpen;

struct BridgeServerConfig {
    QHostAddress listen = QHostAddress::Any;
    quint16 port = 45900;
    std::optional<QString> token; // the unit code every node must give, when set
    Json ice = Json::array();     // ICE servers handed to nodes for calls
    bool roster = true;           // whether nodes learn who else is online
    int maxClients = 5000;           // authenticated nodes
    int maxClientsPerAddress = 1000; // an office behind one NAT address is many nodes
    // Connections not yet authenticated; when full, the oldest goes, so a node that answers
    // "hello" promptly always gets in.
    int maxWaiting = 2048;
    int maxWaitingPerAddress = 128;
    qsizetype waitingFrameLimit = 4096; // "auth" is a few hundred bytes
    int maxSessionsPerClient = 64;
    int maxSessionsPerPair = 8; // so that one node cannot take all of another's
    qint64 maxQueued = 8 * 1024 * 1024; // unsent bytes to one node before it is dropped
    int authTimeoutMs = 10000; // from the connection's start; nothing extends it
    int idleTimeoutMs = 90000; // nodes ping every 25 s
    // A session whose receiver, with a backlog, has acknowledged under 4 KiB for this long is
    // closed, and its sender reads on: the sender waits meanwhile, so this bounds its pause.
    int relayStallMs = 250;
    int stallTimeoutMs = 10000; // a node with a backlog that takes no bytes for this long is dropped
    int rosterTickMs = 250;     // who came and went is told at most this often, net of reconnects

    // From the configuration file; unknown keys are ignored. Throws FormatError.
    static BridgeServerConfig fromJson(const Json &j);
};

class BridgeServer : public QObject {
    Q_OBJECT
public:
    explicit BridgeServer(BridgeServerConfig config, QObject *parent = nullptr);
    ~BridgeServer() override;

    bool listen(); // false when the address cannot be bound
    quint16 port() const;
    int clientCount() const { return int(_clients.size()); }
    int waitingCount() const { return int(_waiting.size()); }
    int onlineCount() const { return int(_online.size()); }
    int sessionCount() const { return int(_sessions.size()); }
    QString errorString() const { return _listener.errorString(); }

    // One connection's life, from "hello" to the last frame; public for the fuzz target.
    QCoro::Task<void> serve(std::shared_ptr<Transport> transport);

private:
    struct Client;
    struct Session {
        Client *a, *b;
    };
    QCoro::Task<void> _handle(Client &c, const Frame &frame);
    QCoro::Task<void> _relay(Client &c, quint32 sid, const Frame &frame);
    void _wait(Client &c);
    void _endWait(Client &c);
    void _onControl(Client &c, const Json &m);
    void _auth(Client &c, const Json &m);
    void _open(Client &c, const BridgeOpen &open);
    void _close(Client &c, qint64 sid, bool tellCloser);
    void _send(Client &c, const Json &m);
    void _sendFrame(Client &c, const QByteArray &frame);
    void _drop(Client &c); // forgets its sessions and presence
    void _kick(Client &c); // _drop, then ends the connection from the event loop
    void _rosterChanged(const QString &id);
    void _tellRoster();
    QByteArray _ready(const Client &c);
    void _sweep();

    BridgeServerConfig _config;
    TcpListener _listener;
    QSet<Client *> _clients;
    QHash<QString, Client *> _online; // authenticated, by peer id
    QHash<QString, int> _onlineFrom;  // authenticated connections by source address
    std::list<Client *> _waiting;     // not yet authenticated, oldest first
    QHash<QString, int> _waitingFrom;
    QHash<quint32, Session> _sessions;
    quint32 _nextSid = 1;
    bool _closing = false;
    // The roster as last told to the nodes, and who changed since.
    QHash<QString, QString> _told;
    QSet<QString> _changed;
    QList<std::pair<QString, QByteArray>> _toldEntries; // _told as "peers" entries, built on demand
    bool _toldEntriesStale = true;
    QTimer _tick;
    QElapsedTimer _clock; // since the server began: the sweep's and the trim's times
    qint64 _sweptAt = 0, _trimmedAt = 0;
    int _goneSinceTrim = 0;
};

} // namespace palvero
