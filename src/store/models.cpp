#include "store/models.h"

#include "base/errors.h"

#include <nlohmann/json.hpp>

namespace palvero {

namespace {

// Indexed by enum value, so the order must match MessageStatus and FileState exactly. The names
// are also the stored form: renaming one makes existing records with it unreadable.
const char *const kStatusNames[] = {"pending", "sent", "delivered", "failed"};
const char *const kFileStateNames[] = {"pending", "offered", "transferring", "done", "declined", "failed"};

[[noreturn]] void bad(const char *what)
{
    throw FormatError(QStringLiteral("Invalid %1").arg(QLatin1String(what)));
}

// A missing key reads as null, which lets callers treat absent and null alike. Anything but an
// object throws, so every record reader rejects a bare string or array at its first field.
const Json &member(const Json &j, const char *key)
{
    static const Json null;
    if (!j.is_object()) bad("record");
    auto it = j.find(key);
    return it == j.end() ? null : *it;
}

QString requiredText(const Json &j, const char *key)
{
    const Json &v = member(j, key);
    if (!v.is_string()) bad(key);
    return toQString(v);
}

std::optional<QString> optionalText(const Json &j, const char *key)
{
    const Json &v = member(j, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) bad(key);
    return toQString(v);
}

qint64 requiredInt(const Json &j, const char *key)
{
    const Json &v = member(j, key);
    if (!v.is_number_integer()) bad(key);
    // A larger unsigned value would wrap to a negative number in the signed read below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) bad(key);
    return v.get<std::int64_t>();
}

// The position in `names` becomes the enum value: "done" is at index 3, which is FileState::done.
// An unknown name throws, and bad() being noreturn is why no return follows it.
template<typename E, size_t N>
E named(const Json &j, const char *key, const char *const (&names)[N])
{
    const QString text = requiredText(j, key);
    for (size_t i = 0; i < N; ++i)
        if (text == QLatin1String(names[i])) return E(i);
    bad(key);
}

} // namespace

QString statusName(MessageStatus s) { return QString::fromLatin1(kStatusNames[int(s)]); }
QString fileStateName(FileState s) { return QString::fromLatin1(kFileStateNames[int(s)]); }

Json FileInfo::toJson() const
{
    Json j = Json::object();
    j["name"] = name.toStdString();
    j["size"] = size;
    // An absent path is written as null while an absent sha is omitted; optionalText reads both
    // back as no value.
    j["path"] = path ? Json(path->toStdString()) : Json(nullptr);
    j["state"] = kFileStateNames[int(state)];
    if (sha) j["sha"] = sha->toStdString();
    if (cancelledBy != Canceller::none) j["cancel"] = cancelledBy == Canceller::me ? "me" : "peer";
    return j;
}

FileInfo FileInfo::fromJson(const Json &j)
{
    FileInfo f;
    f.state = named<FileState>(j, "state", kFileStateNames);
    if (f.state == FileState::transferring) f.state = FileState::failed; // no transfer survives a restart
    f.name = requiredText(j, "name");
    f.size = requiredInt(j, "size");
    f.path = optionalText(j, "path");
    f.sha = optionalText(j, "sha");
    // Progress is rebuilt from the state: a finished file of 900 bytes gets 900, any other state
    // starts at 0.
    f.transferred = f.state == FileState::done ? f.size : 0;
    // An unknown mark reads as a plain failure rather than losing the whole item.
    const Json &cancel = member(j, "cancel");
    if (cancel == "me") f.cancelledBy = Canceller::me;
    else if (cancel == "peer") f.cancelledBy = Canceller::peer;
    return f;
}

Json Envelope::toJson() const
{
    Json j = Json::object();
    j["body"] = body.toStdString();
    j["sig"] = sig.toStdString();
    j["pub"] = pub.toStdString();
    return j;
}

Envelope Envelope::fromJson(const Json &j)
{
    return Envelope {requiredText(j, "body"), requiredText(j, "sig"), requiredText(j, "pub")};
}

bool ChatItem::isGroup() const { return isGroupConversation(peer); }

// Text that is empty but present is still written, so it stays distinct from an item with no text
// at all.
Json ChatItem::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["peer"] = peer.toStdString();
    j["out"] = out;
    j["ts"] = ts;
    if (text) j["text"] = text->toStdString();
    if (file) j["file"] = file->toJson();
    j["status"] = kStatusNames[int(status)];
    if (author) j["author"] = author->toStdString();
    if (env) j["env"] = env->toJson();
    if (system) j["system"] = true;
    if (recalled) j["recalled"] = true;
    return j;
}

ChatItem ChatItem::fromJson(const Json &j)
{
    ChatItem c;
    c.id = requiredText(j, "id");
    c.peer = requiredText(j, "peer");
    const Json &out = member(j, "out");
    if (!out.is_boolean()) bad("out");
    c.out = out.get<bool>();
    c.ts = requiredInt(j, "ts");
    // Keeps the timestamp within kMaxDateMs on either side of the epoch, the same bounds group
    // messages are held to.
    if (c.ts > kMaxDateMs || c.ts < -kMaxDateMs) bad("ts");
    c.status = named<MessageStatus>(j, "status", kStatusNames);
    c.text = optionalText(j, "text");
    c.author = optionalText(j, "author");
    const Json &file = member(j, "file");
    // Missing or null means no file. Any other non-object is an error, as is a broken file record,
    // and either one rejects the whole item.
    if (!file.is_null()) {
        if (!file.is_object()) bad("file");
        c.file = FileInfo::fromJson(file);
    }
    const Json &env = member(j, "env");
    if (!env.is_null()) {
        if (!env.is_object()) bad("env");
        c.env = Envelope::fromJson(env);
    }
    // Only a literal true sets these flags; a missing key, 1 or "true" reads as false without an
    // error.
    c.system = member(j, "system") == Json(true);
    c.recalled = member(j, "recalled") == Json(true);
    return c;
}

Json Contact::toJson() const
{
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["name"] = name.toStdString();
    if (seen) j["seen"] = *seen;
    if (mbox) j["mbox"] = mbox->toStdString();
    if (av) j["av"] = av->toStdString();
    if (nv) j["nv"] = true;
    if (!talked) j["talked"] = false;
    if (dismissed) j["dismissed"] = true;
    return j;
}

Contact Contact::fromJson(const Json &j)
{
    Contact c;
    c.id = requiredText(j, "id");
    c.name = requiredText(j, "name");
    const Json &seen = member(j, "seen");
    if (!seen.is_null()) c.seen = requiredInt(j, "seen");
    c.mbox = optionalText(j, "mbox");
    c.av = optionalText(j, "av");
    c.nv = member(j, "nv") == Json(true);
    c.talked = member(j, "talked") != Json(false);
    c.dismissed = member(j, "dismissed") == Json(true);
    return c;
}

// The prefix must stay the one Group::conversationId puts in front of a group id.
bool isGroupConversation(const QString &id) { return id.startsWith(QLatin1String("g_")); }

// Both conditions matter: a person may type a message starting with "recall:", and without the
// system flag it stays an ordinary one.
bool isHiddenMarker(const ChatItem &item)
{
    return item.system && item.text.value_or(QString()).startsWith(QLatin1String("recall:"));
}

} // namespace palvero
