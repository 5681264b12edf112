#pragma once
// The call as the screens see it: turns the node's call events into a media session (devices,
// peer connection, SDP and ICE) and holds what the call overlay shows.

#include "node/call_signalling.h"
#include "ui/media_engine.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QTimer>
#include <deque>
#include <memory>

class QVideoSink;

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

// The stage's status line: "Đang gọi…", "Đang kết nối…", or the running time as mm:ss.
QString callStatusText(const CallSession &call, qint64 nowMs);
// What the peer has turned off, or "".
QString peerOffText(bool mic, bool cam, bool video);

class CallController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the running node has one")
    // "" (no call), "incoming" (the card) or "stage".
    Q_PROPERTY(QString view READ view NOTIFY changed)
    Q_PROPERTY(bool inCall READ inCall NOTIFY changed)
    Q_PROPERTY(bool isVideo READ isVideo NOTIFY changed)
    Q_PROPERTY(QString peerId READ peerId NOTIFY changed)
    Q_PROPERTY(QString peerName READ peerName NOTIFY changed)
    Q_PROPERTY(bool peerIsStranger READ peerIsStranger NOTIFY changed)
    Q_PROPERTY(QString peerFingerprint READ peerFingerprint NOTIFY changed)
    Q_PROPERTY(bool micOn READ micOn NOTIFY changed)
    Q_PROPERTY(bool cameraOn READ cameraOn NOTIFY changed)
    Q_PROPERTY(bool remoteVideo READ remoteVideo NOTIFY changed)
    Q_PROPERTY(bool peerMicOn READ peerMicOn NOTIFY changed)
    Q_PROPERTY(bool peerCameraOn READ peerCameraOn NOTIFY changed)
    Q_PROPERTY(QString peerOff READ peerOff NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    // A call is being placed but the node has not made it yet (it may still be connecting).
    Q_PROPERTY(bool starting READ starting NOTIFY changed)
    Q_PROPERTY(QString status READ statusText NOTIFY changed)
public:
    static constexpr int kMaxPendingCandidates = 100;

    CallController(ChatNode *node, MediaEngine *engine, QObject *parent = nullptr);
    ~CallController() override;

    int disconnectGraceMs = 15000;
    int offerRetryMs = 2000;

    std::shared_ptr<CallSession> call() const;
    bool inCall() const;
    QString view() const;
    bool isVideo() const;
    QString peerId() const;
    QString peerName() const;
    bool peerIsStranger() const;
    QString peerFingerprint() const;
    bool micOn() const { return _micOn; }
    bool cameraOn() const { return _cameraOn; }
    bool remoteVideo() const { return _remoteVideo; }
    bool peerMicOn() const;
    bool peerCameraOn() const;
    QString peerOff() const;
    QString error() const { return _error; }
    bool starting() const { return _starting; }

    Q_INVOKABLE QString statusText() const;
    Q_INVOKABLE void startCall(const QString &peerId, bool video);
    Q_INVOKABLE void accept();
    Q_INVOKABLE void decline();
    Q_INVOKABLE void hangUp();
    Q_INVOKABLE void toggleMic();
    Q_INVOKABLE void toggleCamera();
    Q_INVOKABLE void switchCamera();
    // The screens hand over the sinks of their video outputs (null when they go).
    Q_INVOKABLE void setLocalSink(QObject *sink);
    Q_INVOKABLE void setRemoteSink(QObject *sink);
    void dispose();

    // What a test or a benchmark looks at.
    PeerConnection *peerConnection() const { return _pc.get(); }
    MediaStream *localStream() const { return _local.get(); }
    int pendingCandidates() const { return int(_pending.size()); }
    bool idle() const { return !_handling && _events.empty(); }
    // Permission to use the devices; always granted on this desktop.
    std::function<bool()> ensurePermissions = [] { return true; };

Q_SIGNALS:
    void changed();
    // A call that could not even start: the stage never shows, so this says why.
    void notice(const QString &text);

private:
    void _onCallEvent(const CallEvent &event);
    QCoro::Task<void> _drainEvents();
    QCoro::Task<void> _onEvent(CallEvent event);
    QCoro::Task<bool> _prepare(std::shared_ptr<CallSession> session);
    QCoro::Task<void> _drainCandidates();
    bool _stillCurrent(const QString &cid) const;
    void _onConnectionState(PeerConnectionState state);
    void _tellPeerState();
    void _sendCandidate(const IceCandidate &candidate, bool again = false);
    void _descriptionWentOut();
    void _teardown();
    void _initRenderers();

    QPointer<ChatNode> _node;
    MediaEngine *_engine;
    QMetaObject::Connection _subscription;
    std::deque<CallEvent> _events;
    bool _handling = false;
    std::shared_ptr<PeerConnection> _pc;
    std::shared_ptr<MediaStream> _local;
    std::unique_ptr<VideoRenderer> _localRenderer, _remoteRenderer;
    bool _renderersReady = false;
    std::vector<IceCandidate> _pending;  // remote, before the remote description
    std::vector<IceCandidate> _outgoing; // local, before the offer or answer went out
    bool _descriptionSent = false;
    std::optional<QString> _pendingOffer;
    QTimer _disconnectTimer;
    QTimer _offerRetry;
    QString _offer;                          // the own offer, until the peer rings
    std::vector<IceCandidate> _sentCandidates;
    bool _micOn = true, _cameraOn = true, _remoteVideo = false, _starting = false;
    QString _cid; // the call the peer connection was made for
    QString _error;
    QPointer<QVideoSink> _localSink, _remoteSink;
    // Not a QPointer, unlike every other detached step's check: it turns false at the start of the
    // destructor, whose dispose() ends the call and may resume these steps while a QPointer
    // would still say the controller lives.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace palvero::ui
