#include "node/call_signalling.h"

#include "base/app_log.h"
#include "base/async.h"
#include "base/clock.h"
#include "base/errors.h"
#include "crypto/identity.h"
#include "node/node_context.h"
#include "store/settings.h"
#include "store/store.h"

#include <QTimer>
#include <nlohmann/json.hpp>

namespace palvero {


// Counts up to now, not to a stored end time, so the summary has to be taken at the moment the
// call ends, as _finishCall does. The clamp keeps it from going negative when the clock reads
// earlier than `connectedAt`.
qint64 CallSession::durationMs() const { return connectedAt ? std::max<qint64>(0, clock::nowMs() - *connectedAt) : 0; }

// Both sides ask this with the arguments swapped, so with different ids exactly one yields: "b"
// called by "a" gives up its call, while "a" called by "b" keeps its own.
bool shouldYieldToIncomingCall(const QString &ownId, const QString &callerId) { return ownId > callerId; }

QString callSummary(const CallSession &s, bool outgoing)
{
    QString text = s.media == CallMedia::video ? QStringLiteral("Cuộc gọi video") : QStringLiteral("Cuộc gọi thoại");
    // Once connected, the call is described by its length whatever ended it; the reason counts
    // only for a call that never connected. 59999 ms gives 59 giây, 125000 ms gives 2 phút 5 giây.
    if (s.connectedAt) {
        const qint64 seconds = s.durationMs() / 1000;
        if (seconds < 60) return text + QStringLiteral(" · %1 giây").arg(seconds);
        return text + QStringLiteral(" · %1 phút %2 giây").arg(seconds / 60).arg(seconds % 60);
    }
    switch (s.endReason.value_or(CallEndReason::hangUp)) {
    case CallEndReason::declined: return text + (outgoing ? QStringLiteral(" · bị từ chối") : QStringLiteral(" · bạn đã từ chối"));
    case CallEndReason::busy: return text + QStringLiteral(" · máy bên kia đang bận");
    case CallEndReason::missed: return text + (outgoing ? QStringLiteral(" · không trả lời") : QStringLiteral(" · bạn đã bỏ lỡ"));
    case CallEndReason::timeout: return text + QStringLiteral(" · không kết nối được");
    case CallEndReason::failed: return text + QStringLiteral(" · lỗi kết nối");
    case CallEndReason::hangUp:
    case CallEndReason::cancelled: return text + (outgoing ? QStringLiteral(" · đã hủy") : QStringLiteral(" · bị hủy"));
    }
    return text;
}


// Both allowances are tested before either is spent, so a refused offer costs the peer and the
// others nothing. With 3 per peer, 6 in total and a minute's window, one stranger's first three
// offers pass at once, the fourth is refused, and about 20 seconds later one more has refilled.
bool OfferPace::allow(const QString &peerId, qint64 nowMs)
{
    if (!_all) _all = Allowance {double(total), nowMs};
    const double all = _refilled(*_all, total, nowMs);
    const auto it = _peers.constFind(peerId);
    const double own = it == _peers.cend() ? perPeer : _refilled(*it, perPeer, nowMs);
    if (all < 1 || own < 1) return false;
    // Stored with the current time because `all` already contains what has refilled since the old
    // one; keeping the old time would count that part twice.
    _all = Allowance {all - 1, nowMs};
    // This entry holds at most perPeer - 1, so the sweep below cannot remove it again.
    _peers.insert(peerId, Allowance {own - 1, nowMs});
    // An allowance that has filled up again says nothing a missing one would not.
    if (_peers.size() > total)
        for (auto i = _peers.begin(); i != _peers.end();)
            i = _refilled(*i, perPeer, nowMs) >= perPeer ? _peers.erase(i) : std::next(i);
    return true;
}

double OfferPace::_refilled(const Allowance &a, int capacity, qint64 nowMs) const
{
    // Refills evenly, `capacity` per window and never above it: with a capacity of 3 over 60000
    // ms, 20000 ms add 1. A clock that went back counts as no time passed.
    const qint64 elapsed = std::max<qint64>(0, nowMs - a.at);
    return std::min<double>(capacity, a.left + double(elapsed) * capacity / double(windowMs));
}

CallSignalling::CallSignalling(NodeContext &node) : _node(node)
{
    _ringTimer.setSingleShot(true);
    _connectTimer.setSingleShot(true);
    QObject::connect(&_ringTimer, &QTimer::timeout, _node.lifetime(), [this] {
        const auto s = _ringFor.lock();
        if (!s || s != _current) return;
        if (s->state == CallState::calling || s->state == CallState::ringing) _finishCall(s, CallEndReason::missed, true);
    });
    QObject::connect(&_connectTimer, &QTimer::timeout, _node.lifetime(), [this] {
        const auto s = _connectFor.lock();
        if (!s || s != _current) return;
        if (!s->ended() && !s->connectedAt) _finishCall(s, CallEndReason::failed, true);
    });
}

QCoro::Task<std::shared_ptr<CallSession>> CallSignalling::startCall(QString peerId, CallMedia media)
{
    if ((_current && !_current->ended()) || _node.isBlocked(peerId) || peerId == _node.identity().id()) co_return std::shared_ptr<CallSession>();
    QCoro::Task<std::shared_ptr<SecureChannel>> connecting = _node.ensureConnected(peerId);
    const std::shared_ptr<SecureChannel> channel = co_await connecting;
    if (!channel) co_return std::shared_ptr<CallSession>();
    // Much can change while connecting: another call, a block, the node stopping.
    if ((_current && !_current->ended()) || _node.isBlocked(peerId) || _node.stopped()) co_return std::shared_ptr<CallSession>();
    _node.keepAsContact(peerId);
    auto session = std::make_shared<CallSession>();
    session->cid = newId();
    session->peerId = peerId;
    session->media = media;
    session->isIncoming = false;
    session->state = CallState::calling;
    _current = session;
    qCInfo(lcCalls).noquote() << QStringLiteral("Gọi %1 (%2)").arg(_node.memberName(peerId), mediaName(media));
    _emitCall({CallEventKind::started, session});
    _armRingTimeout(session);
    _node.notifyScreens();
    co_return session;
}

void CallSignalling::acceptCall()
{
    const auto session = _current;
    if (!session || session->state != CallState::ringing) return;
    session->state = CallState::active;
    // Answering a call is talking with its caller.
    _node.keepAsContact(session->peerId);
    _emitCall({CallEventKind::accepted, session});
    _armConnectTimeout(session);
    _node.notifyScreens();
}

void CallSignalling::endCall(CallEndReason reason)
{
    const auto session = _current;
    if (!session || session->ended()) return;
    // The ringing state is used for incoming calls only, so hanging up in it means refusing, and
    // the caller's entry then says declined rather than cancelled.
    if (reason == CallEndReason::hangUp && session->state == CallState::ringing) reason = CallEndReason::declined;
    _finishCall(session, reason, true);
}

QCoro::Task<void> CallSignalling::sendCallSignal(Json message)
{
    const auto session = _current;
    if (!session || session->ended()) co_return;
    const auto p = _node.peer(session->peerId);
    if (!p || !p->connected()) co_return;
    const std::shared_ptr<SecureChannel> channel = p->channel;
    try {
        QCoro::Task<void> sending = channel->sendJson(message);
        co_await sending;
    } catch (...) {
        qCWarning(lcCalls).noquote() << QStringLiteral("Không gửi được tín hiệu cuộc gọi: %1").arg(errorText(std::current_exception()));
    }
}

void CallSignalling::sendCallState(bool cameraOn, bool micOn)
{
    const auto session = _current;
    if (!session || session->ended()) return;
    // The order of the flags turns round here: this method takes the camera first, the message the
    // microphone.
    startDetached(sendCallSignal(CallMessages::state(session->cid, micOn, cameraOn)), QStringLiteral("báo trạng thái cuộc gọi"));
}

void CallSignalling::markCallConnected()
{
    const auto session = _current;
    if (!session || session->ended()) return;
    if (!session->connectedAt) session->connectedAt = clock::nowMs();
    session->state = CallState::active;
    _node.notifyScreens();
}

QCoro::Task<void> CallSignalling::_onCallMessage(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel,
                                                 QString type, Json m)
{
    if (!CallMessages::isWellFormed(m)) co_return;
    const QString cid = toQString(m["cid"]);
    if (type == QLatin1String("call-offer")) {
        if (!_node.mayReachMeOver(*p, channel)) {
            qCInfo(lcCalls).noquote() << QStringLiteral("Từ chối cuộc gọi từ %1: không được phép liên hệ").arg(fingerprint(p->id()));
            _reply(channel, CallMessages::end(cid, CallEndReason::declined));
            co_return;
        }
        const bool stranger = _node.isStranger(p->id());
        std::shared_ptr<CallSession> giveWay; // a stranger's ringing call that a colleague's replaces
        if (_current && !_current->ended()) {
            if (_current->cid == cid) {
                // The caller sends its offer again until it hears the ring, which may have been lost.
                if (_current->peerId == p->id() && _current->state == CallState::ringing) _reply(channel, CallMessages::ring(cid));
                co_return;
            }
            if (_current->state == CallState::ringing && !stranger && _node.isStranger(_current->peerId)) {
                giveWay = _current;
            } else if (_current->state != CallState::calling || _current->peerId != p->id()) {
                _reply(channel, CallMessages::busy(cid));
                co_return;
            } else if (!shouldYieldToIncomingCall(_node.identity().id(), p->id())) {
                // Both called each other: one side gives up its own call and takes the other's.
                _reply(channel, CallMessages::busy(cid));
                co_return;
            } else {
                _finishCall(_current, CallEndReason::cancelled, true);
            }
        }
        // Past its allowance a stranger hears what any caller hears from a callee who cannot
        // take the call, and the user sees nothing.
        if (stranger && !strangerRings.allow(p->id(), clock::nowMs())) {
            // Awaited: a caller that does not read its answers slows only its own channel.
            QCoro::Task<bool> sending = sendQuietly(channel, CallMessages::busy(cid));
            co_await sending;
            co_return;
        }
        if (giveWay) {
            // The colleague rings instead; the stranger's call stays in its conversation as missed.
            if (const auto other = _node.peer(giveWay->peerId); other && other->connected())
                _reply(other->channel, CallMessages::busy(giveWay->cid));
            _finishCall(giveWay, CallEndReason::missed, false);
        }
        auto session = std::make_shared<CallSession>();
        session->cid = cid;
        session->peerId = p->id();
        session->media = *mediaFromName(m["media"]);
        session->isIncoming = true;
        session->state = CallState::ringing;
        _current = session;
        _reply(channel, CallMessages::ring(cid));
        qCInfo(lcCalls).noquote() << QStringLiteral("%1 đang gọi (%2)").arg(p->contact->name, mediaName(session->media));
        CallEvent event {CallEventKind::incoming, session};
        event.sdp = toQString(m["sdp"]);
        _emitCall(std::move(event));
        _armRingTimeout(session);
        _node.notifyScreens();
        co_return;
    }
    if (!_isForCall(*p, m)) co_return;
    const auto session = _current;
    if (type == QLatin1String("call-answer")) {
        if (session->isIncoming || session->state != CallState::calling) co_return;
        session->state = CallState::active;
        _armConnectTimeout(session);
        CallEvent event {CallEventKind::answered, session};
        event.sdp = toQString(m["sdp"]);
        _emitCall(std::move(event));
        _node.notifyScreens();
    } else if (type == QLatin1String("call-ice")) {
        if (session->ended()) co_return;
        CallEvent event {CallEventKind::candidate, session};
        event.cand = toQString(m["cand"]);
        event.mid = jsonText(m, "mid");
        if (const auto idx = jsonInt(m, "idx")) event.idx = int(*idx);
        _emitCall(std::move(event));
    } else if (type == QLatin1String("call-state")) {
        if (session->ended()) co_return;
        session->mic = *jsonBool(m, "mic");
        session->cam = *jsonBool(m, "cam");
        _emitCall({CallEventKind::peerState, session});
        _node.notifyScreens();
    } else if (type == QLatin1String("call-ring")) {
        if (session->isIncoming) co_return;
        _emitCall({CallEventKind::ringing, session});
        _node.notifyScreens();
    } else if (type == QLatin1String("call-busy")) {
        _finishCall(session, CallEndReason::busy, false);
    } else if (type == QLatin1String("call-end")) {
        _finishCall(session, CallMessages::reasonFromName(m), false);
    }
}

bool CallSignalling::_isForCall(const PeerState &p, const Json &m) const
{
    // The peer has to match as well as the id, or another peer's message could act on this call.
    return _current && _current->peerId == p.id() && jsonText(m, "cid") == _current->cid;
}

void CallSignalling::_finishCall(const std::shared_ptr<CallSession> &session, CallEndReason reason, bool tellPeer)
{
    if (!session || session->ended()) return;
    session->state = CallState::ended;
    session->endReason = reason;
    if (tellPeer) {
        const auto p = _node.peer(session->peerId);
        if (p && p->connected()) _reply(p->channel, CallMessages::end(session->cid, reason));
    }
    _emitCall({CallEventKind::ended, session});

    ChatItem item;
    item.id = newId();
    item.peer = session->peerId;
    item.out = !session->isIncoming;
    item.ts = clock::nowMs();
    item.text = callSummary(*session, !session->isIncoming);
    item.status = MessageStatus::delivered;
    item.system = true;
    if (session->isIncoming && !session->connectedAt && reason == CallEndReason::missed)
        _node.receiveItem(item, true); // counts as unread and raises the missed-call notice
    else
        _node.addItem(item);

    if (_current == session) _current.reset();
    qCInfo(lcCalls).noquote() << QStringLiteral("Kết thúc cuộc gọi: %1").arg(reasonName(reason));
    _node.notifyScreens();
}

void CallSignalling::_endCallOnPeerLost(const QString &peerId)
{
    const auto session = _current;
    if (!session || session->ended() || session->peerId != peerId) return;
    const auto lost = [this, peerId](const std::shared_ptr<CallSession> &s) {
        const auto p = _node.peer(peerId);
        return s && s == _current && !s->ended() && !(p && p->connected());
    };
    if (!lost(session)) return;
    std::weak_ptr<CallSession> weak = session;
    QTimer::singleShot(peerLostGraceMs, _node.lifetime(), [this, weak, lost] {
        const auto s = weak.lock();
        if (lost(s)) _finishCall(s, CallEndReason::failed, false);
    });
}

void CallSignalling::_armRingTimeout(const std::shared_ptr<CallSession> &session)
{
    _ringFor = session;
    // Starting a running timer restarts it, so the new call's deadline replaces the old one.
    _ringTimer.start(ringTimeoutMs);
}

void CallSignalling::_armConnectTimeout(const std::shared_ptr<CallSession> &session)
{
    _connectFor = session;
    _connectTimer.start(connectTimeoutMs);
}

void CallSignalling::_emitCall(CallEvent event) { _node.tellCallEvent(event); }

void CallSignalling::_reply(const std::shared_ptr<SecureChannel> &channel, Json message)
{
    // Never awaited: a dead channel must not hold up the call's state.
    auto send = [](std::shared_ptr<SecureChannel> ch, Json m) -> QCoro::Task<void> {
        QCoro::Task<bool> sending = sendQuietly(ch, m);
        co_await sending;
    };
    startDetached(send(channel, std::move(message)), QStringLiteral("gửi tín hiệu cuộc gọi"));
}

} // namespace palvero
