#pragma once
// One-to-one calls negotiated over the secure channel: the call messages, the one current call
// and its states, the ring and connect time-outs, simultaneous calls, and the conversation entry
// written when a call ends. Media is not handled here: the screens' call controller consumes the
// node's call events and hands SDP and ICE back through `sendCallSignal`.

#include "base/json.h"
#include "node/call_session.h"
#include "node/offer_pace.h"

#include <QHash>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace palvero {

class NodeContext;
class SecureChannel;
struct PeerState;

class CallSignalling {
public:
    explicit CallSignalling(NodeContext &node);

    // Time-outs; tests shorten them.
    int ringTimeoutMs = 45000;
    int connectTimeoutMs = 30000;
    // A closed channel ends the call only when no other one to the peer opens meanwhile: two
    // nodes that connect to each other at once keep one channel and close the other.
    int peerLostGraceMs = 2000;
    // Calls from strangers that may ring: per stranger and for all of them, in a minute.
    OfferPace strangerRings {3, 6};


    QCoro::Task<std::shared_ptr<CallSession>> startCall(QString peerId, CallMedia media);
    void acceptCall();
    void endCall(CallEndReason reason = CallEndReason::hangUp);
    QCoro::Task<void> sendCallSignal(Json message);
    void sendCallState(bool cameraOn, bool micOn);
    void markCallConnected();
    const std::shared_ptr<CallSession> &currentCall() const { return _current; }

    QCoro::Task<void> _onCallMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                     QString type, Json message);
    void _finishCall(const std::shared_ptr<CallSession> &session, CallEndReason reason, bool tellPeer);
    void _endCallOnPeerLost(const QString &peerId);

private:
    void _armRingTimeout(const std::shared_ptr<CallSession> &session);
    void _armConnectTimeout(const std::shared_ptr<CallSession> &session);
    bool _isForCall(const PeerState &peer, const Json &message) const;
    void _emitCall(CallEvent event);
    void _reply(const std::shared_ptr<SecureChannel> &channel, Json message);

    NodeContext &_node;
    std::shared_ptr<CallSession> _current;
    // One of each, re-armed for every call: only the current call can time out, and a timer per
    // call would outlive thousands of short ones.
    QTimer _ringTimer, _connectTimer;
    std::weak_ptr<CallSession> _ringFor, _connectFor;
};

} // namespace palvero
