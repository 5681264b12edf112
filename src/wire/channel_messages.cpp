#include "wire/channel_messages.h"
#include "base/errors.h"

#include <nlohmann/json.hpp>

namespace palvero {

namespace {

QByteArray requiredBase64(const Json &m, const char *key)
{
    const auto text = jsonText(m, key);
    if (!text) throw FormatError(QStringLiteral("Missing or invalid \"%1\"").arg(QLatin1String(key)));
    auto bytes = base64DecodeText(*text);
    if (!bytes) throw FormatError(QStringLiteral("Invalid Base64 in \"%1\"").arg(QLatin1String(key)));
    return *bytes;
}

} // namespace

Json HelloMessage::toJson() const
{
    Json m = Json::object();
    m["t"] = kType;
    m["app"] = kApp;
    m["v"] = kVersion;
    m["name"] = name.toStdString();
    m["pub"] = base64Encode(publicKey).toStdString();
    m["eph"] = base64Encode(ephemeral).toStdString();
    m["sig"] = base64Encode(signature).toStdString();
    if (avatarHash) m["av"] = avatarHash->toStdString();
    m["ver"] = appVersion.toStdString();
    if (mailboxKey) m["mbox"] = base64Encode(*mailboxKey).toStdString();
    if (mailboxSignature) m["msig"] = base64Encode(*mailboxSignature).toStdString();
    if (profileSignature) m["psig"] = base64Encode(*profileSignature).toStdString();
    return m;
}

HelloMessage HelloMessage::fromJson(const Json &m)
{
    if (jsonText(m, "t") != QLatin1String(kType) || jsonText(m, "app") != QLatin1String(kApp))
        throw HandshakeException("Not a Palvero peer");
    const auto v = m.find("v");
    if (v == m.end() || !v->is_number_integer() || v->get<std::int64_t>() != kVersion)
        throw HandshakeException(QStringLiteral("Unsupported protocol version %1")
                                     .arg(v == m.end() ? QStringLiteral("null") : jsonValueText(*v)));
    HelloMessage h;
    h.publicKey = requiredBase64(m, "pub");
    h.ephemeral = requiredBase64(m, "eph");
    h.signature = requiredBase64(m, "sig");
    if (jsonText(m, "mbox") && jsonText(m, "msig")) {
        h.mailboxKey = requiredBase64(m, "mbox");
        h.mailboxSignature = requiredBase64(m, "msig");
    }
    if (const auto psig = jsonText(m, "psig")) h.profileSignature = base64DecodeText(*psig);
    h.name = jsonText(m, "name").value_or(QString());
    h.avatarHash = jsonText(m, "av");
    h.appVersion = jsonText(m, "ver").value_or(QString());
    return h;
}

Json ProfileMessage::toJson() const
{
    Json m = Json::object();
    m["t"] = kType;
    m["name"] = name.toStdString();
    if (avatarHash) m["av"] = avatarHash->toStdString();
    m["psig"] = base64Encode(signature).toStdString();
    return m;
}

std::optional<ProfileMessage> ProfileMessage::fromJson(const Json &m)
{
    const auto name = jsonText(m, "name"), psig = jsonText(m, "psig");
    auto signature = psig ? base64DecodeText(*psig) : std::nullopt;
    if (!name || !signature) return std::nullopt;
    return ProfileMessage {*name, jsonText(m, "av"), std::move(*signature)};
}

} // namespace palvero
