#include "wire/file_messages.h"

#include <nlohmann/json.hpp>

namespace palvero {

namespace {
Json named(const char *type, const QString &fid) { return Json {{"t", type}, {"fid", fid.toStdString()}}; }
// The message's file, and the rest read by `fill`; nothing without a file id.
template<typename T, typename Fill = void (*)(T &)>
std::optional<T> withFid(const Json &m, Fill fill = [](T &) {})
{
    const auto fid = jsonText(m, "fid");
    if (!fid) return std::nullopt;
    T message;
    message.fid = *fid;
    fill(message);
    return message;
}
} // namespace

Json FileOffer::toJson() const
{
    Json m = named(kType, fid);
    if (ts) m["ts"] = *ts;
    if (name) m["name"] = name->toStdString();
    if (size) m["size"] = *size;
    return m;
}

std::optional<FileOffer> FileOffer::fromJson(const Json &m)
{
    const auto fid = m.find("fid");
    if (fid == m.end() || !isUuid(*fid)) return std::nullopt;
    return FileOffer {toQString(*fid), jsonTime(m, "ts"), jsonText(m, "name"), jsonInt(m, "size")};
}

Json FileAccept::toJson() const
{
    Json m = named(kType, fid);
    m["from"] = from;
    return m;
}

std::optional<FileAccept> FileAccept::fromJson(const Json &m)
{
    return withFid<FileAccept>(m, [&](FileAccept &a) { a.from = jsonInt(m, "from").value_or(0); });
}

Json FileDecline::toJson() const { return named(kType, fid); }

std::optional<FileDecline> FileDecline::fromJson(const Json &m)
{
    return withFid<FileDecline>(m);
}

Json FileStart::toJson() const
{
    Json m = named(kType, fid);
    m["from"] = from;
    return m;
}

std::optional<FileStart> FileStart::fromJson(const Json &m)
{
    return withFid<FileStart>(m, [&](FileStart &a) { a.from = jsonInt(m, "from").value_or(0); });
}

Json FileEnd::toJson() const
{
    Json m = named(kType, fid);
    if (sha256) m["sha256"] = sha256->toStdString();
    return m;
}

std::optional<FileEnd> FileEnd::fromJson(const Json &m)
{
    return withFid<FileEnd>(m, [&](FileEnd &e) { e.sha256 = jsonText(m, "sha256"); });
}

Json FileDone::toJson() const
{
    Json m = named(kType, fid);
    m["ok"] = ok;
    return m;
}

std::optional<FileDone> FileDone::fromJson(const Json &m)
{
    return withFid<FileDone>(m, [&](FileDone &d) { d.ok = jsonBool(m, "ok").value_or(false); });
}

Json FileCancel::toJson() const
{
    Json m = named(kType, fid);
    if (user) m["user"] = true;
    return m;
}

std::optional<FileCancel> FileCancel::fromJson(const Json &m)
{
    return withFid<FileCancel>(m, [&](FileCancel &c) { c.user = jsonBool(m, "user").value_or(false); });
}

Json GroupFileGet::toJson() const
{
    return Json {{"t", kType}, {"gid", gid.toStdString()}, {"fid", fid.toStdString()}, {"from", from}};
}

std::optional<GroupFileGet> GroupFileGet::fromJson(const Json &m)
{
    const auto fid = m.find("fid");
    if (fid == m.end() || !isUuid(*fid)) return std::nullopt;
    return GroupFileGet {jsonText(m, "gid").value_or(QString()), toQString(*fid), jsonInt(m, "from").value_or(0)};
}

Json GroupFileMiss::toJson() const { return named(kType, fid); }

std::optional<GroupFileMiss> GroupFileMiss::fromJson(const Json &m)
{
    return withFid<GroupFileMiss>(m);
}

} // namespace palvero
