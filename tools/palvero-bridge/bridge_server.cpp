#include "bridge_server.h"
#include "base/errors.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "wire/bridge_client.h"
#include "wire/bridge_messages.h"
#include "wire/chat_messages.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <malloc.h>
#include <openssl/crypto.h>

namespace palvero {

BridgeServerConfig BridgeServerConfig::fromJson(const Json &j)
{
    if (!j.is_object()) throw FormatError("The configuration must be a JSON object");
    BridgeServerConfig c;
    if (const auto listen = jsonText(j, "listen")) {
        c.listen = QHostAddress(*listen);
        if (c.listen.isNull()) throw FormatError(QStringLiteral("Not an IP address: %1").arg(*listen));
    }
    if (j.contains("port")) {
        const auto port = jsonInt(j, "port");
        if (!port || *port < 1 || *port > 65535) throw FormatError("port must be a number from 1 to 65535");
        c.port = quint16(*port);
    }
    if (const auto token = jsonText(j, "token"); token && !token->trimmed().isEmpty()) c.token = token->trimmed();
    if (j.contains("ice")) {
        if (!j["ice"].is_array()) throw FormatError("ice must be a list of ICE server objects");
        c.ice = j["ice"];
    }
    if (const auto roster = jsonBool(j, "roster")) c.roster = *roster;
    const auto count = [&](const char *key, int &into) {
        if (const auto n = jsonInt(j, key); n && *n > 0) into = int(std::min<qint64>(*n, 1'000'000));
    };
    count("maxClients", c.maxClients);
    count("maxClientsPerAddress", c.maxClientsPerAddress);
    count("maxWaiting", c.maxWaiting);
    count("maxWaitingPerAddress", c.maxWaitingPerAddress);
    return c;
}

struct BridgeServer::Client {
    std::shared_ptr<Transport> transport;
    SocketTransport *socket = nullptr; // the same, when it is a TCP connection
    FrameReader *reader = nullptr;
    QString address;
    QByteArray challenge;
    QString id, name; // once authenticated
    bool authed = false;
    QSet<quint32> sessions;
    bool dropped = false;
    std::optional<std::list<Client *>::iterator> waiting;
    qint64 stalledAt = -1; // bytes sent when its sessions were last found stalled
    qint64 backlogSent = -1; // for the sweep: bytes sent when a backlog was last seen moving
    qint64 backlogSinceMs = 0;
};

namespace {

constexpr int kSweepMs = 1000;
constexpr int kTrimAfterMs = 5000;

// What the per-address limits count by: an IPv4 address, or an IPv6 /64, which one host may hold
// whole.
QString addressKey(const QString &where)
{
    const QHostAddress a(where);
    if (a.protocol() != QAbstractSocket::IPv6Protocol) return where;
    Q_IPV6ADDR bytes = a.toIPv6Address();
    std::fill(std::begin(bytes.c) + 8, std::end(bytes.c), quint8(0));
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

} // namespace

BridgeServer::BridgeServer(BridgeServerConfig config, QObject *parent) : QObject(parent), _config(std::move(config))
{
    _listener.onConnection = [this](int fd) {
        auto transport = std::make_shared<SocketTransport>(fd);
        startDetached(serve(transport), QStringLiteral("bridge client"));
    };
    // One timer for roster news, backlogs that stopped moving and memory returned.
    _tick.setInterval(std::min(_config.rosterTickMs, kSweepMs));
    connect(&_tick, &QTimer::timeout, this, [this] {
        _tellRoster();
        if (_clock.elapsed() - _sweptAt < kSweepMs) return;
        _sweptAt = _clock.elapsed();
        _sweep();
    });
    _tick.start();
    _clock.start();
}

BridgeServer::~BridgeServer()
{
    // Ending a connection resumes its loop at once, which then forgets the client: work on a copy
    // and keep those loops from touching the server that is going.
    _closing = true;
    QList<std::shared_ptr<Transport>> transports;
    for (Client *c : std::as_const(_clients)) {
        c->dropped = true;
        transports << c->transport;
    }
    for (const auto &t : transports) t->destroy();
}

bool BridgeServer::listen() { return _listener.listen(_config.listen, _config.port); }

quint16 BridgeServer::port() const { return _listener.serverPort(); }

QCoro::Task<void> BridgeServer::serve(std::shared_ptr<Transport> transport)
{
    const QPointer<BridgeServer> alive(this);
    auto client = std::make_unique<Client>();
    Client &c = *client;
    c.transport = transport;
    c.socket = dynamic_cast<SocketTransport *>(transport.get());
    c.address = addressKey(transport->where());
    c.challenge = crypto::randomBytes(32);
    _clients.insert(&c);
    _wait(c);
    FrameReader reader(transport);
    c.reader = &reader;
    reader.setLimit(_config.waitingFrameLimit);
    _send(c, BridgeHello {c.challenge}.toJson());
    // Counted from the start: a connection that keeps talking without authenticating still goes.
    const QDeadlineTimer authBy(_config.authTimeoutMs);
    while (!c.dropped) {
        std::optional<Frame> frame;
        try {
            const int timeout = c.authed ? _config.idleTimeoutMs : int(std::max<qint64>(0, authBy.remainingTime()));
            QCoro::Task<std::optional<Frame>> next = reader.next(timeout);
            frame = co_await next;
        } catch (...) {
            // Too large, or silent for too long.
        }
        if (!alive || _closing) co_return;
        if (!frame || c.dropped) break;
        QCoro::Task<void> handling = _handle(c, *frame);
        co_await handling;
        if (!alive || _closing) co_return;
    }
    c.reader = nullptr;
    _drop(c);
    transport->destroy();
    _clients.remove(&c);
    ++_goneSinceTrim;
}

void BridgeServer::_wait(Client &c)
{
    // The oldest waiting connection from the same address, or of all, makes room.
    if (_waitingFrom.value(c.address) >= _config.maxWaitingPerAddress) {
        for (Client *o : _waiting)
            if (o->address == c.address) {
                _kick(*o);
                break;
            }
    }
    if (int(_waiting.size()) >= _config.maxWaiting) _kick(*_waiting.front());
    c.waiting = _waiting.insert(_waiting.end(), &c);
    ++_waitingFrom[c.address];
}

void BridgeServer::_endWait(Client &c)
{
    if (!c.waiting) return;
    _waiting.erase(*c.waiting);
    c.waiting.reset();
    if (--_waitingFrom[c.address] <= 0) _waitingFrom.remove(c.address);
}

QCoro::Task<void> BridgeServer::_handle(Client &c, const Frame &frame)
{
    BridgeFrame f;
    try {
        f = BridgeFrame::parse(frame.view());
    } catch (const FormatError &) {
        // Ignored, like the nodes do; before authentication nothing but "auth" is taken.
        if (!c.authed) _kick(c);
        co_return;
    }
    if (!c.authed) {
        if (f.control && jsonText(*f.control, "t") == QLatin1String(BridgeAuth::kType))
            _auth(c, *f.control);
        else
            _kick(c);
        co_return;
    }
    if (f.control) {
        _onControl(c, *f.control);
        co_return;
    }
    if (!c.sessions.contains(quint32(f.sid))) co_return; // not its session
    QCoro::Task<void> relaying = _relay(c, quint32(f.sid), frame);
    co_await relaying;
}

QCoro::Task<void> BridgeServer::_relay(Client &c, quint32 sid, const Frame &frame)
{
    const auto it = _sessions.constFind(sid);
    if (it == _sessions.constEnd()) co_return;
    Client *to = it->a == &c ? it->b : it->a;
    if (!to->socket) {
        // In memory (the fuzz target): the sender simply waits.
        const std::shared_ptr<Transport> out = to->transport;
        out->add(encodeFrame(frame.view()));
        try {
            QCoro::Task<void> flushing = out->flush();
            co_await flushing;
        } catch (...) {
            // The in-memory receiver went away: the session ends with it, nothing to tell.
        }
        co_return;
    }
    // A receiver already found stalled, and since taking next to nothing, loses the session at once; so
    // does one whose backlog this frame would take past its bound (many senders at once).
    const bool stillStalled = to->stalledAt >= 0 && to->socket->acknowledged() - to->stalledAt < SocketTransport::kFlushBound;
    if (stillStalled ||
        to->socket->queued() + frame.view().size() + 4 > _config.maxQueued) {
        _close(c, sid, true);
        co_return;
    }
    to->stalledAt = -1;
    to->transport->add(encodeFrame(frame.view()));
    // The sender waits while the receiver is behind but taking bytes; one that takes none holds
    // back neither this sender's other sessions nor anyone else's.
    const std::shared_ptr<Transport> out = to->transport;
    auto *socket = to->socket;
    QCoro::Task<bool> draining = socket->drain(_config.relayStallMs);
    const bool moving = co_await draining;
    if (moving || c.dropped || !_sessions.contains(sid)) co_return;
    const Session s = _sessions.value(sid);
    Client *receiver = s.a == &c ? s.b : s.a;
    if (receiver && receiver->socket == socket) receiver->stalledAt = socket->acknowledged();
    _close(c, sid, true);
}

void BridgeServer::_onControl(Client &c, const Json &m)
{
    const QString t = jsonText(m, "t").value_or(QString());
    if (t == QLatin1String("ping")) {
        _send(c, pongMessage());
    } else if (t == QLatin1String(BridgeOpen::kType)) {
        if (const auto open = BridgeOpen::fromJson(m)) _open(c, *open);
    } else if (t == QLatin1String(BridgeClose::kClose)) {
        const auto close = BridgeClose::fromJson(m);
        if (close && isBridgeSid(close->sid) && c.sessions.contains(quint32(close->sid))) _close(c, close->sid, false);
    }
}

void BridgeServer::_auth(Client &c, const Json &m)
{
    if (c.authed) return;
    const auto fail = [&](const char *why) {
        _send(c, BridgeError {std::nullopt, QString::fromUtf8(why)}.toJson());
        _kick(c);
    };
    const auto auth = BridgeAuth::fromJson(m);
    if (!auth) return fail("Sai thông tin xác thực");
    if (idFromPublicKey(auth->publicKey) != auth->id) return fail("Mã định danh không khớp khóa");
    QByteArray signedBytes(kBridgeAuthLabel);
    signedBytes += c.challenge;
    if (!Identity::verify(signedBytes, auth->signature, auth->publicKey)) return fail("Chữ ký không hợp lệ");
    if (_config.token) {
        const QByteArray given = auth->token.value_or(QString()).toUtf8(), wanted = _config.token->toUtf8();
        if (given.size() != wanted.size() || CRYPTO_memcmp(given.constData(), wanted.constData(), size_t(wanted.size())) != 0)
            return fail("Sai mã đơn vị");
    }
    // The newest connection of a node wins, and takes no new place.
    Client *old = _online.value(auth->id);
    if (!old && int(_online.size()) >= _config.maxClients) return fail("Máy trung chuyển đã đủ người");
    if (!(old && old->address == c.address) && _onlineFrom.value(c.address) >= _config.maxClientsPerAddress)
        return fail("Quá nhiều máy từ cùng một địa chỉ");
    if (old) _kick(*old);
    _endWait(c);
    c.challenge.clear();
    c.authed = true;
    c.id = auth->id;
    c.name = auth->name;
    if (c.reader) c.reader->setLimit(kMaxFramePayload);
    _online.insert(c.id, &c);
    ++_onlineFrom[c.address];
    _sendFrame(c, _ready(c));
    _rosterChanged(c.id);
}

QByteArray BridgeServer::_ready(const Client &c)
{
    Json ready = BridgeReady {_config.ice, _config.roster, {}}.toJson();
    if (!_config.roster) return bridgeControl(ready);
    // The roster as last told, so that the news that follows applies to it; the entries are
    // encoded once per change of the roster, not once per node that joins.
    if (_toldEntriesStale) {
        _toldEntries.clear();
        for (auto it = _told.cbegin(); it != _told.cend(); ++it)
            _toldEntries.append({it.key(), encodeJson(BridgePeer {it.key(), it.value()}.toJson())});
        _toldEntriesStale = false;
    }
    ready["peers"] = Json::array();
    QByteArray payload(1, kBridgeControl);
    payload += encodeJson(ready);
    payload.chop(2); // "]}"
    int listed = 0;
    for (const auto &[id, entry] : std::as_const(_toldEntries)) {
        if (listed >= BridgeClient::kMaxRoster) break;
        if (id == c.id) continue;
        if (listed++) payload += ',';
        payload += entry;
    }
    payload += "]}";
    return encodeFrame(payload);
}

void BridgeServer::_open(Client &c, const BridgeOpen &open)
{
    const auto error = [&](const char *why) { _send(c, BridgeError {open.rid, QString::fromUtf8(why)}.toJson()); };
    Client *peer = open.to ? _online.value(*open.to) : nullptr;
    if (!peer || peer == &c) return error("Người nhận không trực tuyến");
    if (c.sessions.size() >= _config.maxSessionsPerClient || peer->sessions.size() >= _config.maxSessionsPerClient)
        return error("Quá nhiều phiên đang mở");
    // Nor may one node take up all of another's slots.
    const auto between = std::count_if(c.sessions.cbegin(), c.sessions.cend(), [&](quint32 sid) {
        const Session s = _sessions.value(sid);
        return s.a == peer || s.b == peer;
    });
    if (between >= _config.maxSessionsPerPair) return error("Quá nhiều phiên đang mở");
    // Never an id in use on either connection.
    quint32 sid = _nextSid;
    while (sid == 0 || _sessions.contains(sid)) ++sid;
    _nextSid = sid + 1;
    _sessions.insert(sid, Session {&c, peer});
    c.sessions.insert(sid);
    peer->sessions.insert(sid);
    _send(*peer, BridgeSession {std::nullopt, sid, c.id}.toJson());
    if (peer->dropped) return error("Người nhận không trực tuyến"); // it could not take even that
    _send(c, BridgeSession {open.rid, sid, peer->id}.toJson());
}

void BridgeServer::_close(Client &c, qint64 sid, bool tellCloser)
{
    const auto s = _sessions.take(quint32(sid));
    Client *other = s.a == &c ? s.b : s.a;
    c.sessions.remove(quint32(sid));
    if (other) {
        other->sessions.remove(quint32(sid));
        _send(*other, BridgeClose {sid}.toJson(BridgeClose::kClosed));
    }
    if (tellCloser) _send(c, BridgeClose {sid}.toJson(BridgeClose::kClosed));
}

void BridgeServer::_send(Client &c, const Json &m) { _sendFrame(c, bridgeControl(m)); }

void BridgeServer::_sendFrame(Client &c, const QByteArray &frame)
{
    if (c.dropped) return;
    c.transport->add(frame);
    // A node that stops reading is not allowed to make the server hold its backlog.
    if (c.socket && c.socket->queued() > _config.maxQueued) _kick(c);
}

void BridgeServer::_kick(Client &c)
{
    if (c.dropped) return;
    c.dropped = true;
    _drop(c);
    // Ending the connection resumes its loop, which forgets the client: never from inside a
    // handler that may still use it.
    QTimer::singleShot(0, this, [t = c.transport] { t->destroy(); });
}

void BridgeServer::_drop(Client &c)
{
    _endWait(c);
    for (quint32 sid : QSet<quint32>(c.sessions)) _close(c, sid, false);
    if (c.authed && _online.value(c.id) == &c) {
        _online.remove(c.id);
        if (--_onlineFrom[c.address] <= 0) _onlineFrom.remove(c.address);
        _rosterChanged(c.id);
    }
    c.authed = false;
}

void BridgeServer::_rosterChanged(const QString &id)
{
    if (_config.roster) _changed.insert(id);
}

void BridgeServer::_tellRoster()
{
    if (_changed.isEmpty()) return;
    // Only the net change since the last news: a node that reconnected costs nobody anything.
    QList<std::pair<const Client *, QByteArray>> news;
    for (const QString &id : std::as_const(_changed)) {
        const Client *now = _online.value(id);
        const auto before = _told.constFind(id);
        if (now) {
            if (before != _told.cend() && *before == now->name) continue;
            _told.insert(id, now->name);
            news.append({now, bridgeControl(BridgePresence {id, now->name}.toJson(BridgePresence::kOnline))});
        } else {
            if (before == _told.cend()) continue;
            _told.erase(before);
            news.append({nullptr, bridgeControl(BridgePresence {id, {}}.toJson(BridgePresence::kOffline))});
        }
    }
    _changed.clear();
    if (news.isEmpty()) return;
    _toldEntriesStale = true;
    for (Client *o : QList<Client *>(_online.values()))
        for (const auto &[about, frame] : std::as_const(news))
            if (about != o) _sendFrame(*o, frame);
}

void BridgeServer::_sweep()
{
    const qint64 now = _clock.elapsed();
    for (Client *c : QList<Client *>(_clients.values())) {
        if (c->dropped || !c->socket) continue;
        if (c->socket->queued() == 0) {
            c->backlogSent = -1;
            continue;
        }
        if (c->socket->acknowledged() != c->backlogSent) {
            c->backlogSent = c->socket->acknowledged();
            c->backlogSinceMs = now;
        } else if (now - c->backlogSinceMs >= _config.stallTimeoutMs) {
            _kick(*c); // holding a backlog it does not read
        }
    }
    // What departed nodes used goes back to the system instead of staying with the process.
    if (_goneSinceTrim > 0 && now - _trimmedAt >= kTrimAfterMs) {
        ::malloc_trim(0);
        _goneSinceTrim = 0;
        _trimmedAt = now;
    }
}

} // namespace palvero
