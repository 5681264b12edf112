#include "wire/avatar_messages.h"
#include "wire/relay_messages.h"

#include <nlohmann/json.hpp>

namespace palvero {

namespace {
Json hashValue(const std::optional<QString> &hash) { return hash ? Json(hash->toStdString()) : Json(nullptr); }
} // namespace

Json RelayEnvelope::toJson(const char *type) const { return Json {{"t", type}, {"env", env}}; }

std::optional<RelayEnvelope> RelayEnvelope::fromJson(const Json &m)
{
    const auto env = m.find("env");
    if (env == m.end() || !env->is_object()) return std::nullopt;
    return RelayEnvelope {*env};
}

Json RelayReceipt::toJson(const char *type) const { return Json {{"t", type}, {"id", id.toStdString()}}; }

std::optional<RelayReceipt> RelayReceipt::fromJson(const Json &m)
{
    const auto id = jsonText(m, "id");
    if (!id) return std::nullopt;
    return RelayReceipt {*id};
}

Json avatarRequest() { return Json {{"t", "avatar-get"}}; }

Json AvatarPicture::toJson() const
{
    Json m {{"t", kType}, {"hash", hashValue(hash)}};
    if (png) m["png"] = png->toStdString();
    return m;
}

AvatarPicture AvatarPicture::fromJson(const Json &m) { return AvatarPicture {jsonText(m, "hash"), jsonText(m, "png")}; }

Json AvatarNews::toJson() const { return Json {{"t", kType}, {"hash", hashValue(hash)}}; }

AvatarNews AvatarNews::fromJson(const Json &m) { return AvatarNews {jsonText(m, "hash")}; }

} // namespace palvero
