#pragma once
// A one-to-one call as the node and the screens see it.

#include "wire/call_messages.h"

#include <QString>
#include <memory>
#include <optional>

namespace palvero {

enum class CallState { calling, ringing, active, ended };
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

// True when the own id sorts after the caller's: that side gives up its own call.
bool shouldYieldToIncomingCall(const QString &ownId, const QString &callerId);
// The conversation entry written when a call ends.
QString callSummary(const CallSession &session, bool outgoing);

} // namespace palvero
