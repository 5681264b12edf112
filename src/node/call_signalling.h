#pragma once
// One-to-one calls negotiated over the secure channel: the call messages, the one current call
// and its states, the ring and connect time-outs, simultaneous calls, and the conversation entry
// written when a call ends. Media is not handled here: the screens' call controller consumes the
// node's call events and hands SDP and ICE back through `sendCallSignal`.

#include "base/json.h"

#include <QHash>
#include <QString>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace palvero {

class ChatNode;
class SecureChannel;
struct PeerState;

enum class CallMedia { audio, video };
enum class CallState { calling, ringing, active, ended };
enum class CallEndReason { hangUp, declined, busy, missed, failed, timeout, cancelled };
enum class CallEventKind { started, incoming, ringing, answered, accepted, candidate, peerState, ended };

struct CallSession {
    QString cid;
    QString peerId;
    CallMedia media = CallMedia::audio;
    bool isIncoming = false;
    CallState state = CallState::calling;
    std::optional<qint64> connectedAt;
    bool mic = true; // the peer's microphone, as last reported
    bool cam = true; // the peer's camera, as last reported
    std::optional<CallEndReason> endReason;

    bool ended() const { return state == CallState::ended; }
    qint64 durationMs() const;
};

struct CallEvent {
    CallEventKind kind = CallEventKind::started;
    std::shared_ptr<CallSession> call;
    QString sdp;
    QString cand;
    std::optional<QString> mid;
    std::optional<int> idx;
};

QString mediaName(CallMedia media);
std::optional<CallMedia> mediaFromName(const Json &value);
QString reasonName(CallEndReason reason);
// True when the own id sorts after the caller's: that side gives up its own call.
bool shouldYieldToIncomingCall(const QString &ownId, const QString &callerId);
// The conversation entry written when a call ends.
QString callSummary(const CallSession &session, bool outgoing);

namespace CallMessages {
constexpr int kMaxSdp = 32768;
constexpr int kMaxCandidate = 1024;
constexpr int kMaxMid = 16;
constexpr int kMaxIdx = 15;

bool isCallType(const QString &type);
bool isWellFormed(const Json &message);
CallEndReason reasonFromName(const Json &message); // reads "why"

Json offer(const QString &cid, CallMedia media, const QString &sdp);
Json answer(const QString &cid, const QString &sdp);
Json ice(const QString &cid, const QString &cand, const std::optional<QString> &mid, const std::optional<int> &idx);
Json ring(const QString &cid);
Json busy(const QString &cid);
Json end(const QString &cid, CallEndReason why);
Json state(const QString &cid, bool mic, bool cam);
} // namespace CallMessages

// How often strangers may make the user look (a ring, an offered file): each stranger has a
// small allowance that refills over a minute, and all strangers together share a larger one,
// since throwaway identities cost nothing. Only what is let through is remembered, so the
// memory stays as small as the shared allowance.
class OfferPace {
public:
    OfferPace(int perPeer, int total, qint64 windowMs = 60000) : perPeer(perPeer), total(total), windowMs(windowMs) {}

    // Spends one offer of `peerId` when both allowances have room.
    bool allow(const QString &peerId, qint64 nowMs);
    int tracked() const { return int(_peers.size()); }

    const int perPeer, total;
    const qint64 windowMs;

private:
    struct Allowance {
        double left = 0;
        qint64 at = 0;
    };
    double _refilled(const Allowance &a, int capacity, qint64 nowMs) const;

    QHash<QString, Allowance> _peers;
    std::optional<Allowance> _all;
};

class CallSignalling {
public:
    explicit CallSignalling(ChatNode &node);

    // Time-outs; tests shorten them.
    int ringTimeoutMs = 45000;
    int connectTimeoutMs = 30000;
    // A closed channel ends the call only when no other one to the peer opens meanwhile: two
    // nodes that connect to each other at once keep one channel and close the other.
    int peerLostGraceMs = 2000;
    // Calls from strangers that may ring: per stranger and for all of them, in a minute.
    OfferPace strangerRings {3, 6};

    static bool handles(const QString &type) { return CallMessages::isCallType(type); }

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

    ChatNode &_node;
    std::shared_ptr<CallSession> _current;
    // One of each, re-armed for every call: only the current call can time out, and a timer per
    // call would outlive thousands of short ones.
    QTimer _ringTimer, _connectTimer;
    std::weak_ptr<CallSession> _ringFor, _connectFor;
};

} // namespace palvero
