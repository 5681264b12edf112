#include "base/json.h"

#include "base/clock.h"
#include "base/errors.h"

#include <QUuid>
#include <limits>
#include <nlohmann/json.hpp>

namespace palvero {

QByteArray encodeJson(const Json &message)
{
    // An indent of -1 gives a single line. The strict handler makes dump throw the library's own
    // exception, not FormatError, when a string holds invalid UTF-8.
    const std::string s = message.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
    return QByteArray(s.data(), qsizetype(s.size()));
}

Json decodeJson(QByteArrayView bytes)
{
    // The parser would skip a byte-order mark; strict decoding does not.
    if (bytes.startsWith("\xEF\xBB\xBF")) throw FormatError("Invalid JSON: byte-order mark");
    Json value;
    try {
        value = Json::parse(bytes.data(), bytes.data() + bytes.size());
    } catch (const nlohmann::json::exception &e) {
        throw FormatError(QStringLiteral("Invalid JSON: %1").arg(QString::fromUtf8(e.what())));
    }
    // Valid JSON such as [1] or "x" is still refused, so callers can look up members straight
    // away.
    if (!value.is_object()) throw FormatError("Expected a JSON object");
    return value;
}

QString toQString(const Json &value)
{
    // get_ref throws when the value is not a string, so callers check the type first. Passing the
    // size keeps embedded NUL characters.
    const auto &s = value.get_ref<const std::string &>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

Json toJson(const QString &text)
{
    return Json(text.toStdString());
}

QString jsonValueText(const Json &value)
{
    if (value.is_string()) return toQString(value);
    // Unlike encodeJson, invalid UTF-8 is replaced here rather than thrown, so a message can still
    // be built from a bad value.
    return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

std::optional<QString> jsonText(const Json &object, const char *key)
{
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return toQString(*it);
}

std::optional<qint64> jsonInt(const Json &object, const char *key)
{
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // The parser stores 5 as unsigned and -5 as signed. is_number_integer accepts both kinds, so
    // the unsigned case must come first to catch values above 9223372036854775807, which would not
    // fit. A float such as 5.0 gives nothing.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
        return qint64(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::optional<qint64> jsonTime(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(kMaxDateMs))
        throw FormatError("Time out of range");
    const qint64 t = it->get<std::int64_t>();
    if (t > kMaxDateMs || t < -kMaxDateMs) throw FormatError("Time out of range");
    return t;
}

std::optional<bool> jsonBool(const Json &object, const char *key)
{
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<QByteArray> base64Decode(QByteArrayView text)
{
    auto r = QByteArray::fromBase64Encoding(text.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    if (!r) return std::nullopt;
    return *r;
}

std::optional<QByteArray> base64DecodeText(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() > 0x7F) return std::nullopt;
    return base64Decode(text.toLatin1());
}

QString base64Encode(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toBase64());
}

namespace {
bool isLowerHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}
} // namespace

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

bool isUuid(const QString &v)
{
    if (v.size() != 36) return false;
    for (int i = 0; i < 36; ++i) {
        // Each dash follows its group: 8 characters put the first at index 8, 4 more put the next
        // at 13, then 18 and 23, leaving 12 characters.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? v[i] != u'-' : !isLowerHex(v[i])) return false;
    }
    return true;
}

bool isUuid(const Json &value)
{
    return value.is_string() && isUuid(toQString(value));
}

bool isPeerId(const QString &v)
{
    if (v.size() != 40) return false;
    for (QChar c : v)
        if (!isLowerHex(c)) return false;
    return true;
}

bool isPeerId(const Json &value)
{
    return value.is_string() && isPeerId(toQString(value));
}

namespace {
bool isWhiteSpace(char16_t c)
{
    // Unicode White_Space, plus the byte-order mark.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F
        || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}
} // namespace

QString cleanDisplayName(const QString &value)
{
    QString s = value;
    for (QChar &c : s)
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F) c = u' ';
    qsizetype begin = 0, end = s.size();
    while (begin < end && isWhiteSpace(s[begin].unicode())) ++begin;
    while (end > begin && isWhiteSpace(s[end - 1].unicode())) --end;
    qsizetype len = std::min<qsizetype>(end - begin, kMaxDisplayName);
    // Never keep half of a surrogate pair: it would not survive UTF-8.
    if (len == kMaxDisplayName && end - begin > kMaxDisplayName && s[begin + kMaxDisplayName - 1].isHighSurrogate())
        len = kMaxDisplayName - 1;
    return s.mid(begin, len);
}

QString cleanDisplayName(const Json &value)
{
    if (!value.is_string()) return {};
    return cleanDisplayName(toQString(value));
}

} // namespace palvero
