#pragma once
// The messages that set up and end a one-to-one call, with their limits. The media itself
// is negotiated by the screens' call controller through SDP and ICE carried in these.

#include "base/json.h"

#include <QString>
#include <array>
#include <optional>

namespace palvero {

enum class CallMedia { audio, video };
enum class CallEndReason { hangUp, declined, busy, missed, failed, timeout, cancelled };

QString mediaName(CallMedia media);
std::optional<CallMedia> mediaFromName(const Json &value);
QString reasonName(CallEndReason reason);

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
