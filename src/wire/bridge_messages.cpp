#include "wire/bridge_messages.h"

#include <nlohmann/json.hpp>

namespace palvero {

bool isBridgeSid(qint64 sid) { return sid >= 0 && sid <= 0xffffffffLL; }

Json BridgeHello::toJson() const { return Json {{"t", kType}, {"challenge", base64Encode(challenge).toStdString()}}; }

std::optional<BridgeHello> BridgeHello::fromJson(const Json &m)
{
    const auto text = jsonText(m, "challenge");
    auto raw = text ? base64DecodeText(*text) : std::nullopt;
    if (!raw) return std::nullopt;
    return BridgeHello {std::move(*raw)};
}

Json BridgeAuth::toJson() const
{
    Json m {{"t", kType},
            {"v", kVersion},
            {"id", id.toStdString()},
            {"pub", base64Encode(publicKey).toStdString()},
            {"sig", base64Encode(signature).toStdString()},
            {"name", name.toStdString()}};
    if (token) m["token"] = token->toStdString();
    return m;
}

std::optional<BridgeAuth> BridgeAuth::fromJson(const Json &m)
{
    const auto id = jsonText(m, "id");
    const auto pub = jsonText(m, "pub");
    const auto sig = jsonText(m, "sig");
    const auto key = pub ? base64DecodeText(*pub) : std::nullopt;
    const auto signature = sig ? base64DecodeText(*sig) : std::nullopt;
    if (jsonInt(m, "v") != kVersion || !id || !isPeerId(*id) || !key || key->size() != 32 || !signature) return std::nullopt;
    const auto name = m.find("name");
    return BridgeAuth {*id, *key, *signature, cleanDisplayName(name == m.end() ? Json() : *name), jsonText(m, "token")};
}

Json BridgePeer::toJson() const { return Json {{"id", id.toStdString()}, {"name", name.toStdString()}}; }

Json BridgeReady::toJson() const { return Json {{"t", kType}, {"ice", ice}, {"roster", roster}}; }

BridgeReady BridgeReady::fromJson(const Json &m)
{
    BridgeReady r;
    if (const auto ice = m.find("ice"); ice != m.end()) r.ice = *ice;
    r.roster = jsonBool(m, "roster").value_or(true);
    const auto peers = m.find("peers");
    if (!r.roster || peers == m.end() || !peers->is_array()) return r;
    for (const Json &p : *peers) {
        if (!p.is_object()) continue;
        const auto id = p.find("id"), name = p.find("name");
        if (id == p.end() || !isPeerId(*id)) continue;
        r.peers.append({toQString(*id), cleanDisplayName(name == p.end() ? Json() : *name)});
    }
    return r;
}

Json BridgePresence::toJson(const char *type) const
{
    Json m {{"t", type}, {"id", id.toStdString()}};
    if (QLatin1String(type) == QLatin1String(kOnline)) m["name"] = name.toStdString();
    return m;
}

std::optional<BridgePresence> BridgePresence::fromJson(const Json &m, const char *type)
{
    if (QLatin1String(type) == QLatin1String(kOffline)) {
        const auto id = jsonText(m, "id");
        if (!id) return std::nullopt;
        return BridgePresence {*id, {}};
    }
    const auto id = m.find("id"), name = m.find("name");
    if (id == m.end() || !isPeerId(*id)) return std::nullopt;
    return BridgePresence {toQString(*id), cleanDisplayName(name == m.end() ? Json() : *name)};
}

Json BridgeOpen::toJson() const
{
    Json m {{"t", kType}, {"rid", rid}};
    if (to) m["to"] = to->toStdString();
    return m;
}

std::optional<BridgeOpen> BridgeOpen::fromJson(const Json &m)
{
    const auto rid = jsonInt(m, "rid");
    if (!rid) return std::nullopt;
    return BridgeOpen {*rid, jsonText(m, "to")};
}

Json BridgeSession::toJson() const
{
    Json m {{"t", rid ? kOpened : kIncoming}};
    if (rid) m["rid"] = *rid;
    m["sid"] = sid;
    m["peer"] = peer.toStdString();
    return m;
}

std::optional<BridgeSession> BridgeSession::fromJson(const Json &m, const char *type)
{
    const bool opened = QLatin1String(type) == QLatin1String(kOpened);
    const auto rid = opened ? jsonInt(m, "rid") : std::nullopt;
    const auto sid = jsonInt(m, "sid");
    const auto peer = m.find("peer");
    if ((opened && !rid) || !sid || !isBridgeSid(*sid) || peer == m.end() || !isPeerId(*peer)) return std::nullopt;
    return BridgeSession {rid, *sid, toQString(*peer)};
}

Json BridgeClose::toJson(const char *type) const { return Json {{"t", type}, {"sid", sid}}; }

std::optional<BridgeClose> BridgeClose::fromJson(const Json &m)
{
    const auto sid = jsonInt(m, "sid");
    if (!sid) return std::nullopt;
    return BridgeClose {*sid};
}

Json BridgeError::toJson() const
{
    Json m {{"t", kType}};
    if (rid) m["rid"] = *rid;
    m["msg"] = message.toStdString();
    return m;
}

BridgeError BridgeError::fromJson(const Json &m)
{
    return BridgeError {jsonInt(m, "rid"), jsonText(m, "msg").value_or(QStringLiteral("Máy trung chuyển báo lỗi"))};
}

} // namespace palvero
