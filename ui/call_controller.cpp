#include "ui/call_controller.h"

#include "base/app_log.h"
#include "base/async.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "wire/bridge_client.h"

#include <QVideoSink>

namespace palvero::ui {

namespace {
// A function-local static is built at first use, so the factory can be set from anywhere without
// depending on static initialisation order.
std::function<std::unique_ptr<MediaEngine>()> &engineFactory()
{
    static std::function<std::unique_ptr<MediaEngine>()> factory;
    return factory;
}

// Used when no factory is set. Its renderers do nothing, so the controller needs no null checks
// for them, and a call attempt fails with an exception that _onEvent() turns into a failed call.
class NoMediaEngine : public MediaEngine {
public:
    QCoro::Task<std::shared_ptr<PeerConnection>> createPeerConnection(RtcConfiguration) override
    {
        throw std::runtime_error("không có bộ xử lý âm thanh và hình ảnh");
        // Never reached, but co_return makes the function a coroutine: the exception is then
        // stored in the task and thrown at the caller's co_await, not at the call itself.
        co_return std::shared_ptr<PeerConnection>();
    }
    QCoro::Task<std::shared_ptr<MediaStream>> getUserMedia(MediaConstraints) override
    {
        throw std::runtime_error("không có bộ xử lý âm thanh và hình ảnh");
        co_return std::shared_ptr<MediaStream>();
    }
    QCoro::Task<void> switchCamera(std::shared_ptr<MediaTrack>) override { co_return; }
    std::unique_ptr<VideoRenderer> createRenderer() override
    {
        struct Nothing : VideoRenderer {
            void initialise() override {}
            void dispose() override {}
            void setSource(std::shared_ptr<MediaStream>) override {}
            void setVideoSink(QVideoSink *) override {}
        };
        return std::make_unique<Nothing>();
    }
};
} // namespace

void setMediaEngineFactory(std::function<std::unique_ptr<MediaEngine>()> factory) { engineFactory() = std::move(factory); }

std::unique_ptr<MediaEngine> createMediaEngine()
{
    if (engineFactory()) return engineFactory()();
    return std::make_unique<NoMediaEngine>();
}

QString callStatusText(const CallSession &call, qint64 nowMs)
{
    if (call.state == CallState::calling) return QStringLiteral("Đang gọi…");
    if (!call.connectedAt) return QStringLiteral("Đang kết nối…");
    // Clamped at 0 in case the clock was set back since the call connected. Minutes are not folded
    // into hours: 125400 ms gives "02:05" and 3725 s gives "62:05".
    const qint64 seconds = std::max<qint64>(0, nowMs - *call.connectedAt) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString peerOffText(bool mic, bool cam, bool video)
{
    // The camera counts only in video calls; a sound call with cam false and the microphone on
    // yields an empty text.
    const bool camOff = video && !cam;
    if (!mic && camOff) return QStringLiteral("Đang tắt tiếng và tắt camera");
    if (!mic) return QStringLiteral("Đang tắt tiếng");
    if (camOff) return QStringLiteral("Đã tắt camera");
    return {};
}

// The engine is used without a null check, here and later, so it must exist and outlive the
// controller. The renderers are only created here; _initRenderers() starts them with the first
// call.
CallController::CallController(ChatNode *node, MediaEngine *engine, QObject *parent)
    : QObject(parent), _node(node), _engine(engine)
{
    qRegisterMetaType<IceCandidate>();
    qRegisterMetaType<PeerConnectionState>();
    _localRenderer = _engine->createRenderer();
    _remoteRenderer = _engine->createRenderer();
    _disconnectTimer.setSingleShot(true);
    connect(&_disconnectTimer, &QTimer::timeout, this, [this] {
        // A disconnected link can recover by itself, so the state is looked at again when the
        // grace time is over, and only a link still down ends the call.
        if (_pc && _pc->connectionState() == PeerConnectionState::Disconnected && _node) _node->endCall(CallEndReason::failed);
    });
    // An offer sent on a channel that was closing at that moment is lost: until the peer rings,
    // the offer and the candidates so far go again (the peer ignores an offer it already has).
    connect(&_offerRetry, &QTimer::timeout, this, [this] {
        const auto c = call();
        // The retry ends itself once the call is gone, is no longer calling, is not the one the
        // offer was made for, or there is no offer left.
        if (!c || c->state != CallState::calling || c->cid != _cid || !_node || _offer.isEmpty()) {
            _offerRetry.stop();
            return;
        }
        startDetached(_node->sendCallSignal(CallMessages::offer(c->cid, c->media, _offer)), QStringLiteral("gửi lại lời mời gọi"));
        // Iterates over a copy, so the loop stays valid if _sentCandidates changes during a send.
        const std::vector<IceCandidate> sent = _sentCandidates;
        for (const IceCandidate &ic : sent) _sendCandidate(ic, true);
    });
    _subscription = connect(node, &ChatNode::callEvents, this, &CallController::_onCallEvent);
    // The node's own changes (the peer's state, the end) reach the screens too.
    connect(node, &ChatNode::changes, this, &CallController::changed);
}

// The flag is cleared first: suspended coroutines share it, and when they resume they see false
// and leave without touching the destroyed object.
CallController::~CallController()
{
    *_alive = false;
    dispose();
}

std::shared_ptr<CallSession> CallController::call() const { return _node ? _node->currentCall() : nullptr; }

bool CallController::inCall() const
{
    const auto c = call();
    return c && !c->ended();
}

QString CallController::view() const
{
    const auto c = call();
    if (!c || c->ended()) return {};
    // Ringing is the only state with the incoming screen; every other state short of the end shows
    // the stage.
    return c->state == CallState::ringing ? QStringLiteral("incoming") : QStringLiteral("stage");
}

bool CallController::isVideo() const
{
    const auto c = call();
    return c && c->media == CallMedia::video;
}

QString CallController::peerId() const
{
    const auto c = call();
    return c ? c->peerId : QString();
}

QString CallController::peerName() const
{
    const auto c = call();
    return c && _node ? _node->memberName(c->peerId) : QString();
}

bool CallController::peerIsStranger() const
{
    const auto c = call();
    return c && _node && _node->isStranger(c->peerId);
}

QString CallController::peerFingerprint() const
{
    const auto c = call();
    return c ? fingerprint(c->peerId) : QString();
}

bool CallController::peerMicOn() const
{
    const auto c = call();
    // Without a call the microphone and camera count as on, so peerOff() stays empty.
    return !c || c->mic;
}

bool CallController::peerCameraOn() const
{
    const auto c = call();
    return !c || c->cam;
}

QString CallController::peerOff() const { return peerOffText(peerMicOn(), peerCameraOn(), isVideo()); }

QString CallController::statusText() const
{
    const auto c = call();
    return c ? callStatusText(*c, clock::nowMs()) : QString();
}

void CallController::startCall(const QString &peerId, bool video)
{
    if (inCall() || _starting || !_node) return;
    _error.clear();
    // inCall() is asked again because a call may have come in while the permissions were being
    // settled.
    if (!ensurePermissions() || inCall()) {
        Q_EMIT changed();
        return;
    }
    // The lambda captures nothing on purpose: captures live in the lambda object, which is gone
    // when startCall() returns, while parameters are copied into the coroutine's frame and survive
    // the wait.
    auto starting = [](CallController *self, std::shared_ptr<bool> alive, QPointer<ChatNode> node, QString id,
                       bool video) -> QCoro::Task<void> {
        QCoro::Task<std::shared_ptr<CallSession>> task = node->startCall(id, video ? CallMedia::video : CallMedia::audio);
        const auto session = co_await task;
        // Checked before the first use of self, which may have been destroyed during the wait.
        if (!*alive) co_return;
        self->_starting = false;
        // Refused because another call came first: that call shows, nothing to explain.
        if (!session && !self->inCall()) {
            self->_error = QStringLiteral("Không gọi được: máy bên kia hiện không kết nối");
            Q_EMIT self->notice(self->_error);
        }
        Q_EMIT self->changed();
    };
    _starting = true; // before the start: it may finish at once
    Q_EMIT changed();
    startDetached(starting(this, _alive, _node, peerId, video), QStringLiteral("gọi"));
}

void CallController::accept()
{
    const auto c = call();
    // Acts on a ringing call only, so a second click does nothing once the state has moved on. The
    // media work follows when the accepted event reaches _onEvent().
    if (!c || c->state != CallState::ringing || !_node) return;
    if (ensurePermissions())
        _node->acceptCall();
    else
        _node->endCall(CallEndReason::failed);
}

void CallController::decline()
{
    if (_node) _node->endCall(CallEndReason::declined);
}

void CallController::hangUp()
{
    if (_node) _node->endCall();
}

void CallController::toggleMic()
{
    _micOn = !_micOn;
    if (_local)
        for (const auto &t : _local->audioTracks()) t->setEnabled(_micOn);
    // Tracks are switched off, not stopped, so the device stays open and turning it on again needs
    // no new getUserMedia().
    _tellPeerState();
    Q_EMIT changed();
}

void CallController::toggleCamera()
{
    if (_local && _local->videoTracks().isEmpty()) return; // sound only: nothing to turn on
    _cameraOn = !_cameraOn;
    if (_local)
        for (const auto &t : _local->videoTracks()) t->setEnabled(_cameraOn);
    _tellPeerState();
    Q_EMIT changed();
}

void CallController::switchCamera()
{
    if (!_local || _local->videoTracks().isEmpty()) return;
    startDetached(_engine->switchCamera(_local->videoTracks().first()), QStringLiteral("đổi camera"));
}

void CallController::setLocalSink(QObject *sink)
{
    // The sink is remembered as well as set, because _initRenderers() applies it again after
    // starting the renderer. An object that is not a QVideoSink, or null, clears it.
    _localSink = qobject_cast<QVideoSink *>(sink);
    _localRenderer->setVideoSink(_localSink);
}

void CallController::setRemoteSink(QObject *sink)
{
    _remoteSink = qobject_cast<QVideoSink *>(sink);
    _remoteRenderer->setVideoSink(_remoteSink);
}

// May run more than once, since the destructor calls it again: the subscription, the queue and
// _renderersReady are all left in a state that makes a repeat harmless. _teardown() comes before
// the renderers are disposed because it still takes their sources away.
void CallController::dispose()
{
    if (_subscription) disconnect(_subscription);
    _subscription = {};
    _disconnectTimer.stop();
    _events.clear();
    _teardown();
    if (_renderersReady) {
        _localRenderer->dispose();
        _remoteRenderer->dispose();
        _renderersReady = false;
    }
}

void CallController::_onCallEvent(const CallEvent &event)
{
    _events.push_back(event);
    // While a drain is running, the new event is only queued; its loop picks it up.
    if (!_handling) startDetached(_drainEvents(), QStringLiteral("sự kiện cuộc gọi"));
}

QCoro::Task<void> CallController::_drainEvents()
{
    // One event at a time, in order, each after the previous one's handling has finished.
    const auto alive = _alive;
    // Set before the first handler runs, since a handler can make the node emit another event at
    // once, which must not start a second loop.
    _handling = true;
    while (*alive && !_events.empty()) {
        CallEvent event = std::move(_events.front());
        // Taken off the queue before the wait, because dispose() may clear the queue in the
        // meantime.
        _events.pop_front();
        QCoro::Task<void> handling = _onEvent(std::move(event));
        co_await handling;
    }
    if (*alive) _handling = false;
}

// The event is taken by value so that it lives in the coroutine's frame across all waits; the
// reference to its call points into that copy.
QCoro::Task<void> CallController::_onEvent(CallEvent event)
{
    const auto alive = _alive;
    bool notify = true;
    try {
        const auto &call = event.call;
        switch (event.kind) {
        case CallEventKind::started: {
            QCoro::Task<bool> preparing = _prepare(call);
            if (!co_await preparing) {
                notify = false;
                break;
            }
            if (!*alive || !_pc) co_return;
            const auto pc = _pc; // kept alive across the waits, whatever happens to the call
            QCoro::Task<QString> offering = pc->createOffer();
            const QString sdp = co_await offering;
            // An ended event would still be waiting in the queue behind this one, so the node is
            // asked directly whether the call goes on.
            if (!*alive || !_stillCurrent(call->cid)) co_return;
            // Setting the local description can start candidate gathering before the offer is
            // sent; such candidates wait in _outgoing until _descriptionWentOut().
            QCoro::Task<void> setting = pc->setLocalDescription(QStringLiteral("offer"), sdp);
            co_await setting;
            if (!*alive || !_node || !_stillCurrent(call->cid)) co_return;
            QCoro::Task<void> sending = _node->sendCallSignal(CallMessages::offer(call->cid, call->media, sdp));
            co_await sending;
            if (!*alive) co_return;
            _descriptionWentOut();
            _offer = sdp;
            // Repeats until the peer rings or answers, or until _teardown() stops it.
            _offerRetry.start(offerRetryMs);
            break;
        }
        case CallEventKind::incoming:
            // Kept until the user accepts. Candidates that arrive meanwhile go to _pending, as
            // there is no connection yet.
            _pendingOffer = event.sdp;
            break;
        case CallEventKind::ringing:
            _offerRetry.stop();
            break;
        case CallEventKind::peerState:
            break;
        case CallEventKind::answered: {
            _offerRetry.stop();
            if (!_pc) {
                if (_node) _node->endCall(CallEndReason::failed);
                notify = false;
                break;
            }
            const auto pc = _pc;
            QCoro::Task<void> setting = pc->setRemoteDescription(QStringLiteral("answer"), event.sdp);
            co_await setting;
            if (!*alive) co_return;
            // Held candidates can be added only now, since a peer connection refuses them without
            // a remote description.
            QCoro::Task<void> draining = _drainCandidates();
            co_await draining;
            break;
        }
        case CallEventKind::accepted: {
            if (!_pendingOffer) {
                if (_node) _node->endCall(CallEndReason::failed);
                notify = false;
                break;
            }
            // Copied because a teardown during the waits below resets _pendingOffer.
            const QString offer = *_pendingOffer;
            QCoro::Task<bool> preparing = _prepare(call);
            if (!co_await preparing) {
                notify = false;
                break;
            }
            if (!*alive || !_pc) co_return;
            const auto pc = _pc;
            // The order matters: the offer first, then the held candidates, and only then an
            // answer, which can be created only against a remote offer.
            QCoro::Task<void> setting = pc->setRemoteDescription(QStringLiteral("offer"), offer);
            co_await setting;
            if (!*alive) co_return;
            QCoro::Task<void> draining = _drainCandidates();
            co_await draining;
            if (!*alive) co_return;
            QCoro::Task<QString> answering = pc->createAnswer();
            const QString sdp = co_await answering;
            if (!*alive) co_return;
            QCoro::Task<void> local = pc->setLocalDescription(QStringLiteral("answer"), sdp);
            co_await local;
            if (!*alive || !_node || !_stillCurrent(call->cid)) co_return;
            QCoro::Task<void> sending = _node->sendCallSignal(CallMessages::answer(call->cid, sdp));
            co_await sending;
            if (!*alive) co_return;
            _descriptionWentOut();
            break;
        }
        case CallEventKind::candidate: {
            IceCandidate candidate {event.cand, event.mid, event.idx};
            if (_pc && _pc->hasRemoteDescription()) {
                const auto pc = _pc;
                QCoro::Task<void> adding = pc->addIceCandidate(candidate);
                co_await adding;
            } else if (int(_pending.size()) < kMaxPendingCandidates) {
                _pending.push_back(std::move(candidate));
            }
            break;
        }
        case CallEventKind::ended:
            _teardown();
            break;
        }
    } catch (...) {
        // The exception may come from a wait that outlived the controller, so the flag is tested
        // before any member is used.
        if (!*alive) co_return;
        AppLog::error(QStringLiteral("Lỗi khi dựng cuộc gọi"), std::current_exception());
        _error = QStringLiteral("Không thiết lập được cuộc gọi");
        if (_node) _node->endCall(CallEndReason::failed);
        // Releases the devices at once instead of waiting for the queued end of the call. A later
        // _teardown() finds everything empty.
        _teardown();
        notify = true;
    }
    if (*alive && notify) Q_EMIT changed();
}

// Creates the connection, opens the devices and wires the signals. False means the call ended
// meanwhile and what was opened here has been released; a failing engine throws instead, which
// _onEvent() handles.
QCoro::Task<bool> CallController::_prepare(std::shared_ptr<CallSession> session)
{
    const auto alive = _alive;
    const QString cid = session->cid;
    _initRenderers();
    RtcConfiguration configuration;
    if (_node && _node->bridgeClient()) configuration.iceServers = _node->bridgeClient()->iceServers();
    QCoro::Task<std::shared_ptr<PeerConnection>> creating = _engine->createPeerConnection(configuration);
    const std::shared_ptr<PeerConnection> pc = co_await creating;
    if (!*alive || !_stillCurrent(cid)) {
        // Not stored in _pc yet, so _teardown() would not find this connection and it has to be
        // closed here.
        pc->close();
        co_return false;
    }
    // Stored before the devices are opened: if getUserMedia() throws, the _teardown() in
    // _onEvent() can close it.
    _pc = pc;
    _cid = cid;
    MediaConstraints constraints;
    constraints.video = session->media == CallMedia::video;
    QCoro::Task<std::shared_ptr<MediaStream>> opening = _engine->getUserMedia(constraints);
    const std::shared_ptr<MediaStream> stream = co_await opening;
    if (!*alive || !_stillCurrent(cid)) {
        // The call ended while the devices opened: release them at once.
        for (const auto &t : stream->tracks()) t->stop();
        stream->dispose();
        pc->close();
        // Forgets the connection only if the member still holds this one.
        if (*alive && _pc == pc) _pc.reset();
        co_return false;
    }
    _local = stream;
    _localRenderer->setSource(stream);
    _micOn = true;
    // A machine without a camera still takes video calls, with sound only from this side.
    _cameraOn = constraints.video && !stream->videoTracks().isEmpty();
    // Tracks are added before the callers create the offer or answer, so that the description
    // includes them.
    for (const auto &t : stream->tracks()) pc->addTrack(t, stream);

    PeerConnection *raw = pc.get();
    // Each connection starts unsent and with nothing held, so candidates from an earlier call
    // cannot go out under the new id.
    _descriptionSent = false;
    _outgoing.clear();
    connect(raw, &PeerConnection::iceCandidate, this, [this](const IceCandidate &c) {
        // An empty candidate only marks the end of gathering and is not passed on.
        if (c.candidate.isEmpty()) return;
        // Candidates found before the offer or answer has gone out would reach a peer that does
        // not know the call yet, which drops them.
        if (!_descriptionSent) {
            _outgoing.push_back(c);
            return;
        }
        _sendCandidate(c);
    });
    connect(raw, &PeerConnection::track, this, [this](const QString &kind, std::shared_ptr<MediaStream> remote) {
        if (!remote) return;
        // Runs once for each arriving track, so a stream with sound and video may be set twice;
        // only a video track turns _remoteVideo on.
        _remoteRenderer->setSource(remote);
        if (kind == QLatin1String("video")) _remoteVideo = true;
        Q_EMIT changed();
    });
    connect(raw, &PeerConnection::connectionStateChanged, this, &CallController::_onConnectionState);
    co_return true;
}

void CallController::_onConnectionState(PeerConnectionState state)
{
    static const char *names[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
    qCInfo(lcScreens).noquote() << QStringLiteral("Kết nối media của cuộc gọi: %1").arg(QLatin1String(names[int(state)]));
    if (!_node) return;
    switch (state) {
    case PeerConnectionState::Closed:
    case PeerConnectionState::Failed:
        _node->endCall(CallEndReason::failed);
        break;
    case PeerConnectionState::Disconnected:
        _disconnectTimer.start(disconnectGraceMs);
        break;
    case PeerConnectionState::Connected:
        _disconnectTimer.stop();
        _node->markCallConnected();
        _tellPeerState();
        Q_EMIT changed();
        break;
    case PeerConnectionState::New:
    case PeerConnectionState::Connecting:
        _disconnectTimer.stop();
        break;
    }
}

QCoro::Task<void> CallController::_drainCandidates()
{
    if (!_pc) co_return;
    const auto alive = _alive;
    const auto pc = _pc;
    std::vector<IceCandidate> pending;
    // Swapped into a local list so that the loop is unaffected if _pending changes during a wait.
    pending.swap(_pending);
    for (IceCandidate &c : pending) {
        QCoro::Task<void> adding = pc->addIceCandidate(std::move(c));
        co_await adding;
        if (!*alive) co_return;
    }
}

bool CallController::_stillCurrent(const QString &cid) const
{
    const auto c = call();
    return c && !c->ended() && c->cid == cid;
}

void CallController::_sendCandidate(const IceCandidate &c, bool again)
{
    // Only for the call this connection was made for.
    if (!_node || !_stillCurrent(_cid)) return;
    // Recorded for _offerRetry. Repeats are not recorded again, or three candidates would become
    // six after one round and twelve after the next.
    if (!again) _sentCandidates.push_back(c);
    startDetached(_node->sendCallSignal(CallMessages::ice(_cid, c.candidate, c.sdpMid, c.sdpMLineIndex)),
                  QStringLiteral("gửi ứng viên ICE"));
}

void CallController::_descriptionWentOut()
{
    // Set before the held candidates are sent, so that any found from now on go straight out
    // instead of into _outgoing.
    _descriptionSent = true;
    std::vector<IceCandidate> held;
    held.swap(_outgoing);
    for (const IceCandidate &c : held) _sendCandidate(c);
}

void CallController::_tellPeerState()
{
    if (_node) _node->sendCallState(_cameraOn, _micOn);
}

// Can be called at any time and repeatedly, as each part is checked or simply cleared. The
// renderers let go of their sources before the local stream is disposed.
void CallController::_teardown()
{
    _disconnectTimer.stop();
    _offerRetry.stop();
    _offer.clear();
    _sentCandidates.clear();
    _pendingOffer.reset();
    _pending.clear();
    _outgoing.clear();
    _remoteVideo = false;
    if (_renderersReady) {
        _localRenderer->setSource(nullptr);
        _remoteRenderer->setSource(nullptr);
    }
    if (_local) {
        // Stopping the tracks is what releases the microphone and camera.
        for (const auto &t : _local->tracks()) t->stop();
        _local->dispose();
        _local.reset();
    }
    if (_pc) {
        // Disconnected before close(), so that the Closed state it may report does not reach
        // _onConnectionState() and end a call as failed. The lambdas from _prepare() go too,
        // because they were connected with this as their context.
        disconnect(_pc.get(), nullptr, this, nullptr);
        _pc->close();
        _pc.reset();
    }
}

void CallController::_initRenderers()
{
    if (_renderersReady) return;
    _localRenderer->initialise();
    _remoteRenderer->initialise();
    // A view may have set its sink before the renderers were started, so the remembered sinks are
    // applied after initialise().
    _localRenderer->setVideoSink(_localSink);
    _remoteRenderer->setVideoSink(_remoteSink);
    _renderersReady = true;
}

} // namespace palvero::ui
