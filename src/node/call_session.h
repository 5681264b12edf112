#pragma once
// A one-to-one call as the node and the screens see it, and the call messages on the wire.

#include "base/json.h"

#include <QString>
#include <array>
#include <memory>
#include <optional>

namespace palvero {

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

inline constexpr std::array kTypes {"call-offer", "call-ring", "call-answer", "call-ice", "call-state", "call-busy", "call-end"};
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

} // namespace palvero
