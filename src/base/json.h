#pragma once
// The JSON rules for messages and files: compact ordered JSON, strict decoding, typed reads of
// untrusted members, the id patterns, and strict Base64. Identity files and sealed messages need
// them below the wire layer.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace palvero {

using Json = nlohmann::ordered_json;

// Compact UTF-8 JSON in insertion order.
QByteArray encodeJson(const Json &message);
// Strict UTF-8 and JSON; the top level must be an object. Throws FormatError.
Json decodeJson(QByteArrayView bytes);

// Typed reads of untrusted JSON members: nothing when missing or of another type.
std::optional<QString> jsonText(const Json &object, const char *key);
std::optional<qint64> jsonInt(const Json &object, const char *key);
std::optional<bool> jsonBool(const Json &object, const char *key);
// A time in milliseconds since the epoch: nothing when missing or not an integer; throws
// FormatError when it lies outside what a date can be.
std::optional<qint64> jsonTime(const Json &object, const char *key);
QString toQString(const Json &value); // value must be a string
Json toJson(const QString &text);
QString jsonValueText(const Json &value); // text of a value for messages: strings unquoted

// Lowercase UUIDs (8-4-4-4-12) and peer ids (40 lowercase hex characters).
bool isUuid(const QString &value);
bool isUuid(const Json &value);
bool isPeerId(const QString &value);
bool isPeerId(const Json &value);
// A fresh random id of that UUID form, for items, files, calls and groups.
QString newId();

// Base64 (RFC 4648) with strict decoding: nothing on malformed input.
std::optional<QByteArray> base64Decode(QByteArrayView text);
std::optional<QByteArray> base64DecodeText(const QString &text);
QString base64Encode(QByteArrayView bytes);

// The longest text message taken or sent, in UTF-16 units.
inline constexpr int kMaxTextLength = 8192;
// A name from another machine as it is kept and shown: controls become spaces, the ends are
// trimmed, and it is cut to this many UTF-16 units (never inside a surrogate pair).
inline constexpr int kMaxDisplayName = 60;
QString cleanDisplayName(const QString &value);
QString cleanDisplayName(const Json &value); // non-text gives ""

} // namespace palvero
