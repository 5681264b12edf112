#include "wire/bridge_client.h"
#include "base/errors.h"
#include "wire/bridge_messages.h"
#include "wire/chat_messages.h"

#include <QDeadlineTimer>
#include <QHostInfo>
#include <QPointer>
#include <nlohmann/json.hpp>

namespace palvero {

QString bridgeStateName(BridgeState state)
{
    switch (state) {
    case BridgeState::off: return QStringLiteral("off");
    case BridgeState::connecting: return QStringLiteral("connecting");
    case BridgeState::online: return QStringLiteral("online");
    case BridgeState::failed: return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// ---- Sessions

QCoro::Task<std::optional<QByteArray>> RelayTransport::read(int timeoutMs)
{
    // Keeps the session alive while the read is suspended, even if the caller and the client drop
    // theirs.
    const auto self = shared_from_this();
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (true) {
        // The inbox comes before the closed check, so data delivered ahead of a close can still be
        // read.
        if (!_inbox.empty()) {
            QByteArray chunk = std::move(_inbox.front());
            _inbox.pop_front();
            _inboxBytes -= chunk.size();
            // The read loop may be paused in _onFrame until this backlog shrinks.
            if (_client) _client->_drained.notifyAll();
            co_return chunk;
        }
        if (_closed) co_return std::nullopt;
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        if (!co_await _readable.wait(left)) throw TimeoutError(QStringLiteral("No data within %1 ms").arg(timeoutMs));
    }
}

void RelayTransport::add(QByteArray bytes)
{
    if (_closed || !_client || bytes.isEmpty()) return;
    // Long data goes out as several frames of at most kMaxPiece bytes: two and a half times that
    // size makes three frames, the last one half full. The receiver sees a byte stream, so the
    // cuts carry no meaning.
    for (qsizetype at = 0; at < bytes.size(); at += kMaxPiece)
        _client->_send(bridgeData(_sid, QByteArrayView(bytes).sliced(at, std::min(kMaxPiece, bytes.size() - at))));
}

QCoro::Task<void> RelayTransport::flush()
{
    const auto self = shared_from_this();
    if (_closed || !_client) throw SocketError("Connection closed");
    // The sessions share one socket, so this waits on the backlog of the whole connection, not of
    // this session alone.
    QCoro::Task<void> flushing = _client->_flushed();
    co_await flushing;
    // The session can be closed during the wait while the socket itself lives on.
    if (_closed) throw SocketError("Connection closed");
}

void RelayTransport::destroy()
{
    if (_closed) return;
    // _closeSession removes the client's reference, which may be the last one, and members are
    // still used after it.
    const auto self = shared_from_this();
    _closed = true;
    if (_client) {
        _client->_closeSession(_sid);
        // The connection may be paused on this session's backlog, which is gone now.
        _client->_drained.notifyAll();
    }
    _readable.notifyAll();
}

void RelayTransport::closeLocally()
{
    // Ends the session without sending "close", for when the relay ended it or the connection is
    // gone. The inbox is kept for the reader. The lock keeps the object alive while waiters run.
    const auto self = weak_from_this().lock();
    _closed = true;
    _readable.notifyAll();
    if (_client) _client->_drained.notifyAll();
}

void RelayTransport::deliver(QByteArray bytes)
{
    // No size limit applies here; _onFrame holds the connection back after the delivery.
    if (_closed || bytes.isEmpty()) return;
    _inboxBytes += bytes.size();
    _inbox.push_back(std::move(bytes));
    _readable.notifyAll();
}

QString RelayTransport::where() const { return _where; }

// ---- The client

BridgeClient::BridgeClient(QString host, Identity identity, std::function<QString()> name, quint16 port,
                           std::optional<QString> token, QObject *parent)
    : QObject(parent), _host(std::move(host)), _identity(std::move(identity)), _name(std::move(name)), _port(port),
      _token(std::move(token))
{
    _reconnect.setSingleShot(true);
    connect(&_reconnect, &QTimer::timeout, this, [this] { startDetached(_connect(), QStringLiteral("nối lại máy trung chuyển")); });
    connect(&_keepAlive, &QTimer::timeout, this, [this] {
        if (_state == BridgeState::online) _send(bridgeControl(pingMessage()));
    });
}

BridgeClient::~BridgeClient()
{
    _stopped = true;
    ++_generation;
    for (const auto &s : std::as_const(_sessions)) {
        // Sessions can outlive the client in the hands of their users. Cleared first, so neither
        // closeLocally() nor a later call reaches the destroyed client.
        s->_client = nullptr;
        s->closeLocally();
    }
    _sessions.clear();
    // Ends the open() calls that still wait for an answer, which would otherwise hang until their
    // time limit.
    for (auto &p : _pending) p.fail(std::make_exception_ptr(StateError("Mất kết nối máy trung chuyển")));
    if (_socket) _socket->destroy();
}

QCoro::Task<void> BridgeClient::start()
{
    _stopped = false;
    // Finishes when the connection attempt is over, not when the client is online. A failed
    // attempt is not thrown: it shows in the state and the last error, and a retry is scheduled.
    QCoro::Task<void> connecting = _connect();
    co_await connecting;
}

QCoro::Task<void> BridgeClient::stop()
{
    // Set before anything else: a connection attempt in progress sees it when it resumes, and
    // discards its socket.
    _stopped = true;
    _reconnect.stop();
    _keepAlive.stop();
    _teardown(BridgeState::off, std::nullopt);
    co_return;
}

QCoro::Task<void> BridgeClient::refresh()
{
    if (_stopped) co_return;
    _backoff = 1;
    _reconnect.stop();
    // _connect() does nothing while a socket exists, so the old connection has to go first. An
    // attempt already under way is left to finish.
    if (_socket) _teardown(BridgeState::connecting, QStringLiteral("Làm mới kết nối mạng"));
    QCoro::Task<void> connecting = _connect();
    co_await connecting;
}

QCoro::Task<void> BridgeClient::_connect()
{
    // Allows one socket or one attempt at a time, so the timer, start() and refresh() may all call
    // this freely.
    if (_stopped || _socket || _connecting) co_return;
    _connecting = true;
    const QPointer<BridgeClient> alive(this);
    _state = BridgeState::connecting;
    _notify();
    std::shared_ptr<SocketTransport> socket;
    QString failure;
    try {
        // One time limit for the name lookup and the connect, over every address of the name.
        QDeadlineTimer deadline(connectTimeoutMs);
        QList<QHostAddress> addresses;
        // An address given as digits needs no name lookup.
        if (QHostAddress literal(_host); !literal.isNull()) {
            addresses << literal;
        } else {
            // Shared with the callback, which may come after this wait has given up.
            struct Lookup {
                std::optional<QHostInfo> info;
                WakeUp done;
            };
            auto lookup = std::make_shared<Lookup>();
            // With this as the context object, Qt drops the callback if the client is destroyed
            // before the answer comes.
            QHostInfo::lookupHost(_host, this, [lookup](const QHostInfo &i) {
                lookup->info = i;
                lookup->done.notifyAll();
            });
            if (!lookup->info) co_await lookup->done.wait(int(deadline.remainingTime()));
            if (!alive) co_return;
            const std::optional<QHostInfo> &info = lookup->info;
            if (!info) throw TimeoutError("Connection timed out");
            if (info->error() != QHostInfo::NoError || info->addresses().isEmpty())
                throw SocketError(QStringLiteral("Failed host lookup: %1 (%2)").arg(_host, info->errorString()));
            addresses = info->addresses();
        }
        std::exception_ptr last;
        for (const QHostAddress &address : std::as_const(addresses)) {
            // Each address gets what the earlier ones left over: if the first uses 4 s of a 10 s
            // limit, the second has 6 s.
            const qint64 left = deadline.remainingTime();
            if (left <= 0) break;
            try {
                QCoro::Task<std::shared_ptr<SocketTransport>> connecting = connectTcp(address, _port, int(left));
                socket = co_await connecting;
                break;
            } catch (...) {
                // A failed address leads on to the next; the last error is the one reported if
                // none connects.
                last = std::current_exception();
            }
            if (!alive) co_return;
        }
        if (!socket) {
            if (last) std::rethrow_exception(last);
            throw TimeoutError("Connection timed out");
        }
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // The client may be gone, or stopped as checked below, by the time a connection succeeds. The
    // new socket has no other user then and is closed here.
    if (!alive) {
        if (socket) socket->destroy();
        co_return;
    }
    _connecting = false;
    if (_stopped) {
        if (socket) socket->destroy();
        co_return;
    }
    if (!socket) {
        // Clears what is left and reports the failure before the retry timer is set; _teardown
        // does not touch that timer.
        _teardown(BridgeState::failed, QStringLiteral("Không kết nối được máy trung chuyển: ") + failure);
        _scheduleReconnect();
        co_return;
    }
    _socket = socket;
    // The read loop carries this number and gives up once it differs from the member. The state
    // stays at connecting until "ready" arrives.
    const quint64 generation = ++_generation;
    _keepAlive.start(keepAliveMs);
    startDetached(_readLoop(socket, generation), QStringLiteral("đọc máy trung chuyển"));
}

void BridgeClient::_scheduleReconnect()
{
    if (_stopped) return;
    _reconnect.stop();
    // The current delay is used first and doubled afterwards, so repeated failures wait 1, 2, 4,
    // 8, 16 and then 30 seconds. Restarting the one timer leaves a single retry pending.
    _reconnect.start(_backoff * secondMs);
    _backoff = std::clamp(_backoff * 2, 1, 30);
}

void BridgeClient::_lost(const QString &text)
{
    _teardown(BridgeState::failed, text);
    _scheduleReconnect();
}

void BridgeClient::_teardown(BridgeState state, std::optional<QString> text)
{
    ++_generation; // first: the old read loop, woken below, must not read another frame
    _state = state;
    _lastError = std::move(text);
    _rosterTracked = true;
    _rosterFull = false;
    _roster.clear();
    _ice.clear();
    const auto sessions = std::exchange(_sessions, {});
    for (const auto &s : sessions) s->closeLocally();
    const auto pending = std::exchange(_pending, {});
    for (auto p : pending) p.fail(std::make_exception_ptr(StateError(_lastError.value_or(QStringLiteral("Mất kết nối máy trung chuyển")))));
    if (auto socket = std::exchange(_socket, nullptr)) socket->destroy();
    _keepAlive.stop();
    _drained.notifyAll();
    _notify();
}

QCoro::Task<void> BridgeClient::_readLoop(std::shared_ptr<SocketTransport> socket, quint64 generation)
{
    const QPointer<BridgeClient> alive(this);
    FrameReader reader(socket);
    while (true) {
        std::optional<Frame> frame;
        QString failure;
        try {
            QCoro::Task<std::optional<Frame>> next = reader.next();
            frame = co_await next;
        } catch (...) {
            failure = errorText(std::current_exception());
        }
        // A loop from an earlier connection must leave quietly: calling _lost() here would tear
        // down the connection that replaced it.
        if (!alive || generation != _generation) co_return;
        if (!failure.isEmpty()) {
            _lost(failure);
            co_return;
        }
        if (!frame) {
            _lost(QStringLiteral("Máy trung chuyển đã đóng kết nối"));
            co_return;
        }
        QCoro::Task<void> handling = _onFrame(*frame);
        // The next frame is not read until this one is dealt with, which keeps frames in order and
        // lets a full session slow the connection.
        co_await handling;
        // Handling a frame can itself lead to a teardown or to the end of the client.
        if (!alive || generation != _generation) co_return;
    }
}

QCoro::Task<void> BridgeClient::_onFrame(const Frame &frame)
{
    BridgeFrame f;
    try {
        f = BridgeFrame::parse(frame.view());
    } catch (const FormatError &) {
        co_return; // dropped; the connection stays
    }
    if (f.control) {
        _onControl(*f.control);
        co_return;
    }
    const auto it = _sessions.constFind(f.sid);
    // Data can still be on its way for a session that was just closed on this side; it is ignored.
    if (it == _sessions.constEnd()) co_return;
    const std::shared_ptr<RelayTransport> session = *it;
    // This constructor copies the bytes, so the inbox does not depend on the frame's buffer.
    session->deliver(QByteArray(f.data.data(), f.data.size()));
    // A reader that falls behind holds this connection, and so the sender, back.
    const quint64 generation = _generation;
    const QPointer<BridgeClient> alive(this);
    // While this waits nothing more is taken from the socket, its bounded buffer fills, and TCP
    // slows the relay. Other sessions and control messages wait too, so whatever shrinks the inbox
    // or closes the session has to notify _drained.
    while (session->unread() > RelayTransport::kInboxBound && !session->closed()) {
        co_await _drained.wait();
        if (!alive || generation != _generation) co_return;
    }
}

void BridgeClient::_onControl(const Json &m)
{
    const QString t = jsonText(m, "t").value_or(QString());
    if (t == QLatin1String(BridgeHello::kType)) {
        const auto hello = BridgeHello::fromJson(m);
        if (!hello) return;
        QByteArray signedBytes(kBridgeAuthLabel);
        signedBytes += hello->challenge;
        const BridgeAuth auth {_identity.id(), _identity.publicKey(), _identity.sign(signedBytes), _name ? _name() : QString(), _token};
        _send(bridgeControl(auth.toJson()));
    } else if (t == QLatin1String(kBridgeIceType)) {
        _readIceServers(m.contains("ice") ? m["ice"] : Json());
    } else if (t == QLatin1String(BridgeReady::kType)) {
        const BridgeReady ready = BridgeReady::fromJson(m);
        _readIceServers(ready.ice);
        _rosterTracked = ready.roster;
        _roster.clear();
        _rosterFull = false;
        // Without a roster nobody is listed, whatever else came along. Preferred peers first, so
        // that a crowd of strangers cannot keep a colleague out.
        QList<BridgePeer> others;
        int listed = 0;
        for (const BridgePeer &p : ready.peers) {
            // A server lists as many as a node keeps: a list that long may have left some out.
            if (++listed >= kMaxRoster) _rosterFull = true;
            if (p.id == _identity.id()) continue;
            if (prefer && prefer(p.id))
                _listPeer(p.id, p.name);
            else if (others.size() < kMaxRoster)
                others.append(p);
            else
                _rosterFull = true;
        }
        for (const BridgePeer &p : std::as_const(others)) _listPeer(p.id, p.name);
        _state = BridgeState::online;
        _lastError.reset();
        _backoff = 1;
        _notify();
    } else if (t == QLatin1String(BridgePresence::kOnline)) {
        const auto news = BridgePresence::fromJson(m, BridgePresence::kOnline);
        if (!news || news->id == _identity.id()) return;
        if (_listPeer(news->id, news->name)) _notify();
    } else if (t == QLatin1String(BridgePresence::kOffline)) {
        const auto news = BridgePresence::fromJson(m, BridgePresence::kOffline);
        if (news && _roster.remove(news->id)) _notify();
    } else if (t == QLatin1String(BridgeSession::kOpened)) {
        const auto opened = BridgeSession::fromJson(m, BridgeSession::kOpened);
        if (!opened) return; // a pending open is left to time out
        const auto it = _pending.find(*opened->rid);
        if (it == _pending.end()) return;
        Shared<std::shared_ptr<Transport>> pending = *it;
        _pending.erase(it);
        pending.succeed(_createSession(opened->sid));
    } else if (t == QLatin1String(BridgeSession::kIncoming)) {
        const auto session = BridgeSession::fromJson(m, BridgeSession::kIncoming);
        if (!session) return;
        if (_sessions.size() >= kMaxSessions && !_sessions.contains(session->sid)) {
            _send(bridgeControl(BridgeClose {session->sid}.toJson(BridgeClose::kClose)));
            return;
        }
        Q_EMIT incoming(session->peer, _createSession(session->sid));
    } else if (t == QLatin1String(BridgeClose::kClosed)) {
        const auto closed = BridgeClose::fromJson(m);
        if (!closed) return;
        if (auto s = _sessions.take(closed->sid)) s->closeLocally();
    } else if (t == QLatin1String(BridgeError::kType)) {
        const BridgeError error = BridgeError::fromJson(m);
        if (error.rid && _pending.contains(*error.rid)) {
            _pending.take(*error.rid).fail(std::make_exception_ptr(StateError(error.message)));
        } else {
            _lastError = error.message;
            _notify();
        }
    } else if (t == QLatin1String("ping")) {
        _send(bridgeControl(pongMessage()));
    }
}

void BridgeClient::_readIceServers(const Json &value)
{
    // If the value yields no list, the servers known so far stay in use.
    if (auto list = readIceServers(value)) _ice = std::move(*list);
}

void BridgeClient::_send(const QByteArray &frame)
{
    // One socket queue keeps frames whole and in the order they were queued.
    if (_socket) _socket->add(frame);
}

QCoro::Task<void> BridgeClient::_flushed()
{
    // Holds on to the socket, because a teardown during the wait clears the member. The flush then
    // ends with an error from the old socket.
    const std::shared_ptr<SocketTransport> socket = _socket;
    if (!socket) throw SocketError("Connection closed");
    QCoro::Task<void> flushing = socket->flush();
    co_await flushing;
}

std::shared_ptr<RelayTransport> BridgeClient::_createSession(qint64 sid)
{
    auto session = std::make_shared<RelayTransport>(this, sid);
    session->_where = QStringLiteral("qua ") + where();
    // If the relay reuses a sid, the earlier session is closed so that its reader ends instead of
    // waiting for data that now goes to the new one.
    if (auto old = _sessions.value(sid)) old->closeLocally();
    _sessions.insert(sid, session);
    return session;
}

void BridgeClient::_closeSession(qint64 sid)
{
    if (!_sessions.remove(sid)) return;
    _send(bridgeControl(BridgeClose {sid}.toJson(BridgeClose::kClose)));
}

QCoro::Task<std::shared_ptr<Transport>> BridgeClient::open(QString peerId)
{
    if (_state != BridgeState::online) throw StateError("Chưa kết nối máy trung chuyển");
    const qint64 rid = _nextRid++;
    Shared<std::shared_ptr<Transport>> pending;
    _pending.insert(rid, pending);
    _send(bridgeControl(BridgeOpen {rid, peerId}.toJson()));
    const QPointer<BridgeClient> alive(this);
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, [alive, rid, pending]() mutable {
        if (alive) alive->_pending.remove(rid);
        pending.fail(std::make_exception_ptr(TimeoutError("Máy trung chuyển không trả lời")));
    });
    limit.start(openTimeoutMs);
    QCoro::Task<std::shared_ptr<Transport>> waiting = pending.wait();
    std::shared_ptr<Transport> transport = co_await waiting;
    co_return transport;
}

bool BridgeClient::isPeerOnline(const QString &peerId) const
{
    // Without a roster there is no telling who is connected, so everyone counts as online while
    // the relay connection is, and open() finds out.
    return _rosterTracked ? _roster.contains(peerId) : _state == BridgeState::online;
}

bool BridgeClient::mayBeOnline(const QString &peerId) const
{
    return isPeerOnline(peerId) || (_state == BridgeState::online && _rosterTracked && _rosterFull);
}

bool BridgeClient::_listPeer(const QString &id, const QString &name)
{
    if (auto *known = _roster.find(id)) {
        if (*known == name) return false;
        *known = name;
        return true;
    }
    if (_roster.size() >= size_t(kMaxRoster)) {
        _rosterFull = true;
        // A preferred peer takes the place of the oldest stranger; a stranger waits outside.
        if (!prefer || !prefer(id)) return false;
        const auto &ids = _roster.keys();
        const auto stranger = std::find_if(ids.begin(), ids.end(), [&](const QString &k) { return !prefer(k); });
        if (stranger == ids.end()) return false;
        _roster.remove(QString(*stranger));
    }
    _roster.insert(id, name);
    return true;
}

} // namespace palvero
