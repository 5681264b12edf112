#include "wire/call_messages.h"

#include <QStringList>
#include <nlohmann/json.hpp>

namespace palvero {

namespace {
constexpr const char *kReasonNames[] = {"hangUp", "declined", "busy", "missed", "failed", "timeout", "cancelled"};

bool isSdp(const Json &m, const char *key)
{
    const auto sdp = jsonText(m, key);
    return sdp && sdp->startsWith(QLatin1String("v=0")) && sdp->size() <= CallMessages::kMaxSdp;
}

// Absent or null, or a value that `ok` accepts.
template<typename Ok>
bool optional(const Json &m, const char *key, Ok ok)
{
    const auto it = m.find(key);
    return it == m.end() || it->is_null() || ok(*it);
}
} // namespace

QString mediaName(CallMedia media) { return media == CallMedia::video ? QStringLiteral("video") : QStringLiteral("audio"); }

std::optional<CallMedia> mediaFromName(const Json &value)
{
    if (!value.is_string()) return std::nullopt;
    if (value == "audio") return CallMedia::audio;
    if (value == "video") return CallMedia::video;
    return std::nullopt;
}

QString reasonName(CallEndReason reason) { return QString::fromLatin1(kReasonNames[int(reason)]); }

namespace CallMessages {

bool isWellFormed(const Json &m)
{
    if (!m.is_object()) return false;
    const auto type = jsonText(m, "t");
    const auto cid = m.find("cid");
    if (!type || cid == m.end() || !isUuid(*cid)) return false;
    if (*type == QLatin1String("call-offer")) {
        const auto media = m.find("media");
        return media != m.end() && mediaFromName(*media) && isSdp(m, "sdp");
    }
    if (*type == QLatin1String("call-answer")) return isSdp(m, "sdp");
    if (*type == QLatin1String("call-ice")) {
        const auto cand = jsonText(m, "cand");
        if (!cand || cand->isEmpty() || cand->size() > kMaxCandidate) return false;
        if (!cand->startsWith(QLatin1String("candidate:")) && !cand->startsWith(QLatin1String("a=candidate:"))) return false;
        return optional(m, "mid", [](const Json &v) { return v.is_string() && toQString(v).size() <= kMaxMid; })
            && optional(m, "idx", [](const Json &v) {
                   return v.is_number_integer() && v.get<qint64>() >= 0 && v.get<qint64>() <= kMaxIdx;
               });
    }
    if (*type == QLatin1String("call-state")) return jsonBool(m, "mic") && jsonBool(m, "cam");
    if (*type == QLatin1String("call-ring") || *type == QLatin1String("call-busy")) return true;
    if (*type == QLatin1String("call-end")) return optional(m, "why", [](const Json &v) { return v.is_string(); });
    return false;
}

CallEndReason reasonFromName(const Json &m)
{
    if (const auto why = jsonText(m, "why"))
        for (int i = 0; i < int(std::size(kReasonNames)); ++i)
            if (*why == QLatin1String(kReasonNames[i])) return CallEndReason(i);
    return CallEndReason::hangUp;
}

Json offer(const QString &cid, CallMedia media, const QString &sdp)
{
    return Json {{"t", "call-offer"}, {"cid", cid.toStdString()}, {"media", mediaName(media).toStdString()}, {"sdp", sdp.toStdString()}};
}
Json answer(const QString &cid, const QString &sdp) { return Json {{"t", "call-answer"}, {"cid", cid.toStdString()}, {"sdp", sdp.toStdString()}}; }
Json ice(const QString &cid, const QString &cand, const std::optional<QString> &mid, const std::optional<int> &idx)
{
    Json m {{"t", "call-ice"}, {"cid", cid.toStdString()}, {"cand", cand.toStdString()}};
    if (mid) m["mid"] = mid->toStdString();
    if (idx) m["idx"] = *idx;
    return m;
}
Json ring(const QString &cid) { return Json {{"t", "call-ring"}, {"cid", cid.toStdString()}}; }
Json busy(const QString &cid) { return Json {{"t", "call-busy"}, {"cid", cid.toStdString()}}; }
Json end(const QString &cid, CallEndReason why)
{
    return Json {{"t", "call-end"}, {"cid", cid.toStdString()}, {"why", reasonName(why).toStdString()}};
}
Json state(const QString &cid, bool mic, bool cam) { return Json {{"t", "call-state"}, {"cid", cid.toStdString()}, {"mic", mic}, {"cam", cam}}; }

} // namespace CallMessages

} // namespace palvero
