/*
 * Builds and reads the payloads exchanged with the bridge server. The first byte selects JSON
 * control or relayed session data, and encodeFrame adds the length prefix on the way out. Parsing
 * takes a payload whose prefix has already been removed. Session bytes pass through uninterpreted.
 */
#include "wire/bridge_protocol.h"
#include "base/errors.h"

#include <QtEndian>
#include <nlohmann/json.hpp>

namespace palvero {

QByteArray bridgeControl(const Json &message)
{
    QByteArray payload(1, kBridgeControl);
    payload += encodeJson(message);
    return encodeFrame(payload);
}

QByteArray bridgeData(qint64 sid, QByteArrayView data)
{
    QByteArray payload;
    payload.reserve(5 + data.size());
    payload.append(kBridgeData);
    char id[4];
    // Just the low 32 bits of the sid travel, and parse widens them back unsigned, so a sid
    // survives the round trip only between 0 and 4294967295.
    qToBigEndian(quint32(quint64(sid) & 0xffffffffu), id);
    payload.append(id, 4);
    payload.append(data.data(), data.size());
    return encodeFrame(payload);
}

BridgeFrame BridgeFrame::parse(QByteArrayView payload)
{
    if (payload.isEmpty()) throw FormatError("Empty bridge frame");
    const quint8 kind = quint8(payload[0]);
    BridgeFrame f;
    if (kind == 0x00) {
        Json value;
        try {
            value = Json::parse(payload.begin() + 1, payload.end());
        } catch (const nlohmann::json::exception &e) {
            throw FormatError(QStringLiteral("Invalid JSON: %1").arg(QString::fromUtf8(e.what())));
        }
        if (!value.is_object()) throw FormatError("Bridge control must be an object");
        f.control = std::move(value);
        return f;
    }
    if (kind == 0x01) {
        if (payload.size() < 5) throw FormatError("Short bridge data frame");
        f.sid = qint64(qFromBigEndian<quint32>(payload.data() + 1));
        // Nothing is copied, so the caller must keep the payload's buffer alive while it uses this
        // view.
        f.data = payload.sliced(5);
        return f;
    }
    throw FormatError(QStringLiteral("Unknown bridge frame kind %1").arg(kind));
}

std::optional<QList<Json>> readIceServers(const Json &value)
{
    if (!value.is_array()) return std::nullopt;
    QList<Json> out;
    // Unfit entries are skipped, so a list without a fit one gives an empty list, not nullopt.
    for (const Json &entry : value)
        if (entry.is_object() && entry.contains("urls") && entry["urls"].is_string()) out.append(entry);
    return out;
}

} // namespace palvero
