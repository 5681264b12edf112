#include "bridge_server.h"
#include "base/errors.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"

#include <QPointer>
#include <QTimer>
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
    if (const auto n = jsonInt(j, "maxClients"); n && *n > 0) c.maxClients = int(std::min<qint64>(*n, 1'000'000));
    return c;
}

struct BridgeServer::Client {
    std::shared_ptr<Transport> transport;
    QByteArray challenge;
    QString id, name; // once authenticated
    bool authed = false;
    QSet<quint32> sessions;
    bool dropped = false;
};

BridgeServer::BridgeServer(BridgeServerConfig config, QObject *parent) : QObject(parent), _config(std::move(config))
{
    _listener.onConnection = [this](int fd) {
        auto transport = std::make_shared<SocketTransport>(fd);
        if (int(_clients.size()) >= _config.maxClients) {
            transport->destroy();
            return;
        }
        startDetached(serve(transport), QStringLiteral("bridge client"));
    };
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
    c.challenge = crypto::randomBytes(32);
    _clients.insert(&c);
    _send(c, Json {{"t", "hello"}, {"challenge", base64Encode(c.challenge).toStdString()}});
    FrameReader reader(transport);
    while (!c.dropped) {
        std::optional<Frame> frame;
        try {
            QCoro::Task<std::optional<Frame>> next = reader.next(c.authed ? _config.idleTimeoutMs : _config.authTimeoutMs);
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
    _drop(c);
    transport->destroy();
    _clients.remove(&c);
}

QCoro::Task<void> BridgeServer::_handle(Client &c, const Frame &frame)
{
    BridgeFrame f;
    try {
        f = BridgeFrame::parse(frame.view());
    } catch (const FormatError &) {
        co_return; // ignored, like the nodes do
    }
    if (f.control) {
        _onControl(c, *f.control);
        co_return;
    }
    if (!c.authed || !c.sessions.contains(quint32(f.sid))) co_return; // not its session
    const auto it = _sessions.constFind(quint32(f.sid));
    if (it == _sessions.constEnd()) co_return;
    Client *to = it->a == &c ? it->b : it->a;
    // Passed on as it came; the sender waits while the receiver is behind.
    to->transport->add(encodeFrame(frame.view()));
    const std::shared_ptr<Transport> out = to->transport;
    // A receiver that stops reading for long is dropped rather than holding its senders forever.
    QTimer stalled;
    stalled.setSingleShot(true);
    connect(&stalled, &QTimer::timeout, this, [weak = std::weak_ptr<Transport>(out)] {
        if (auto t = weak.lock()) t->destroy();
    });
    stalled.start(_config.stallTimeoutMs);
    try {
        QCoro::Task<void> flushing = out->flush();
        co_await flushing;
    } catch (...) {
        // The receiver is gone; its own loop cleans up.
    }
}

void BridgeServer::_onControl(Client &c, const Json &m)
{
    const QString t = jsonText(m, "t").value_or(QString());
    if (t == QLatin1String("auth")) {
        _auth(c, m);
        return;
    }
    if (t == QLatin1String("ping")) {
        _send(c, Json {{"t", "pong"}});
        return;
    }
    if (!c.authed) {
        if (t == QLatin1String("open")) {
            Json e {{"t", "error"}, {"msg", "Chưa xác thực"}};
            if (const auto rid = jsonInt(m, "rid")) e["rid"] = *rid;
            _send(c, e);
        }
        return;
    }
    if (t == QLatin1String("open")) {
        _open(c, m);
    } else if (t == QLatin1String("close")) {
        const auto sid = jsonInt(m, "sid");
        if (sid && *sid >= 0 && *sid <= 0xffffffffLL && c.sessions.contains(quint32(*sid))) _close(c, *sid, false);
    }
}

void BridgeServer::_auth(Client &c, const Json &m)
{
    if (c.authed) return;
    const auto fail = [&](const char *why) {
        _send(c, Json {{"t", "error"}, {"msg", why}});
        _kick(c);
    };
    const auto id = jsonText(m, "id");
    const auto pub = jsonText(m, "pub");
    const auto sig = jsonText(m, "sig");
    const auto key = pub ? base64DecodeText(*pub) : std::nullopt;
    const auto signature = sig ? base64DecodeText(*sig) : std::nullopt;
    if (jsonInt(m, "v") != 1 || !id || !isPeerId(*id) || !key || key->size() != 32 || !signature) return fail("Sai thông tin xác thực");
    if (idFromPublicKey(*key) != *id) return fail("Mã định danh không khớp khóa");
    QByteArray signedBytes(kBridgeAuthLabel);
    signedBytes += c.challenge;
    if (!Identity::verify(signedBytes, *signature, *key)) return fail("Chữ ký không hợp lệ");
    if (_config.token) {
        const QByteArray given = jsonText(m, "token").value_or(QString()).toUtf8(), wanted = _config.token->toUtf8();
        if (given.size() != wanted.size() || CRYPTO_memcmp(given.constData(), wanted.constData(), size_t(wanted.size())) != 0)
            return fail("Sai mã đơn vị");
    }
    // The newest connection of a node wins.
    if (Client *old = _online.value(*id)) _kick(*old);
    c.authed = true;
    c.id = *id;
    c.name = cleanDisplayName(m.contains("name") ? m["name"] : Json());
    Json ready {{"t", "ready"}, {"ice", _config.ice}, {"roster", _config.roster}};
    if (_config.roster) {
        Json peers = Json::array();
        for (Client *o : std::as_const(_online)) {
            if (peers.size() >= 2000) break;
            peers.push_back(Json {{"id", o->id.toStdString()}, {"name", o->name.toStdString()}});
        }
        ready["peers"] = std::move(peers);
    }
    _online.insert(c.id, &c);
    _send(c, ready);
    if (_config.roster) _broadcast(Json {{"t", "online"}, {"id", c.id.toStdString()}, {"name", c.name.toStdString()}}, &c);
}

void BridgeServer::_open(Client &c, const Json &m)
{
    const auto rid = jsonInt(m, "rid");
    if (!rid) return;
    const auto error = [&](const char *why) { _send(c, Json {{"t", "error"}, {"rid", *rid}, {"msg", why}}); };
    const auto to = jsonText(m, "to");
    Client *peer = to ? _online.value(*to) : nullptr;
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
    _send(*peer, Json {{"t", "incoming"}, {"sid", sid}, {"peer", c.id.toStdString()}});
    if (peer->dropped) return error("Người nhận không trực tuyến"); // it could not take even that
    _send(c, Json {{"t", "opened"}, {"rid", *rid}, {"sid", sid}, {"peer", peer->id.toStdString()}});
}

void BridgeServer::_close(Client &c, qint64 sid, bool tellCloser)
{
    const auto s = _sessions.take(quint32(sid));
    Client *other = s.a == &c ? s.b : s.a;
    c.sessions.remove(quint32(sid));
    if (other) {
        other->sessions.remove(quint32(sid));
        _send(*other, Json {{"t", "closed"}, {"sid", sid}});
    }
    if (tellCloser) _send(c, Json {{"t", "closed"}, {"sid", sid}});
}

void BridgeServer::_send(Client &c, const Json &m) { _sendFrame(c, bridgeControl(m)); }

void BridgeServer::_sendFrame(Client &c, const QByteArray &frame)
{
    if (c.dropped) return;
    c.transport->add(frame);
    // A node that stops reading is not allowed to make the server hold its backlog.
    if (auto *socket = dynamic_cast<SocketTransport *>(c.transport.get()); socket && socket->queued() > _config.maxQueued)
        _kick(c);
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
    for (quint32 sid : QSet<quint32>(c.sessions)) _close(c, sid, false);
    if (c.authed && _online.value(c.id) == &c) {
        _online.remove(c.id);
        if (_config.roster) _broadcast(Json {{"t", "offline"}, {"id", c.id.toStdString()}}, &c);
    }
    c.authed = false;
}

void BridgeServer::_broadcast(const Json &m, const Client *except)
{
    const QByteArray frame = bridgeControl(m);
    for (Client *o : QList<Client *>(_online.values()))
        if (o != except) _sendFrame(*o, frame);
}

} // namespace palvero
