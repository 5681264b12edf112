#include "store/groups.h"

#include "base/clock.h"
#include "base/errors.h"

#include <QDir>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace palvero {

// A repeated id only changes the name and keeps its place: inserting a, b, then a again leaves two
// entries with a still at position 0. Entries are not removed or reordered, which is what keeps
// the positions in _at valid.
void MemberMap::insert(const QString &id, const QString &name)
{
    if (const auto it = _at.constFind(id); it != _at.cend()) {
        _entries[*it].second = name;
        return;
    }
    // The size is read before the append, so it equals the index the new entry is about to get.
    _at.insert(id, _entries.size());
    _entries.append({id, name});
}

bool MemberMap::contains(const QString &id) const { return _at.contains(id); }

// An unknown id gives an empty string, and so does a member without a name; contains() tells the
// two apart.
QString MemberMap::value(const QString &id) const
{
    const auto it = _at.constFind(id);
    return it == _at.cend() ? QString() : _entries[*it].second;
}

QString cleanGroupName(const Json &value)
{
    const QString n = cleanDisplayName(value);
    return n.isEmpty() ? QStringLiteral("Nhóm") : n;
}

// A missing or non-string name becomes empty instead of an error, so one nameless member does not
// make the whole group unreadable.
QString cleanMemberName(const Json &value)
{
    if (!value.is_string()) return {};
    return cleanDisplayName(value);
}

namespace {

// The tag is signed in front of the body but is not part of the envelope. It keeps a signature
// made for a group from passing for a message, and changing either tag invalidates the signatures
// made with it.
const QByteArray kGroupTag = "palvero-group-v1\n";
const QByteArray kMessageTag = "palvero-gmsg-v1\n";

// The body is encoded once, and the same text is both signed and stored; encoding it a second time
// could give other bytes and break the signature.
Envelope sign(const Identity &identity, const QByteArray &tag, const Json &body)
{
    const QByteArray text = encodeJson(body);
    return Envelope {QString::fromUtf8(text), base64Encode(identity.sign(tag + text)), base64Encode(identity.publicKey())};
}

bool validDate(const Json &v)
{
    if (!v.is_number_integer()) return false;
    // Unsigned values are compared before any signed read: 18446744073709551615 read as int64
    // would be -1 and pass the range test below.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::uint64_t(kMaxDateMs);
    const auto t = v.get<std::int64_t>();
    return t >= -kMaxDateMs && t <= kMaxDateMs;
}

// A missing key, or a `j` that is not an object, gives a shared null, so callers need only test
// the type they want. The reference otherwise points into `j` and must not outlive it.
const Json &at(const Json &j, const char *key)
{
    static const Json null;
    auto it = j.find(key);
    return it == j.end() ? null : *it;
}

// The signer's key must belong to `signer`, and the signature must cover the tagged body.
bool signedBy(const Envelope &env, const QByteArray &tag, const QString &signer)
{
    const auto pub = base64DecodeText(env.pub);
    const auto sig = base64DecodeText(env.sig);
    if (!pub || !sig || pub->size() != 32) return false;
    // The key travels in the envelope itself, so a valid signature alone would only show that
    // somebody signed. Deriving the id from the key ties it to the signer named in the body.
    if (idFromPublicKey(*pub) != signer) return false;
    return Identity::verify(tag + env.body.toUtf8(), *sig, *pub);
}

} // namespace

// Throws FormatError when the result would break a limit, for example with 513 members or version
// 0. The signer goes into `by` and may differ from `creator`.
Group Group::create(const Identity &identity, const QString &id, const QString &name, const QString &creator,
                    const MemberMap &members, qint64 version)
{
    auto sorted = members.entries();
    // Sorting by id makes the encoded member list independent of the order in which members were
    // inserted.
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json list = Json::array();
    for (const auto &[mid, mname] : sorted) {
        Json m = Json::object();
        m["id"] = mid.toStdString();
        m["name"] = mname.toStdString();
        list.push_back(m);
    }
    Json body = Json::object();
    body["id"] = id.toStdString();
    body["name"] = name.toStdString();
    body["creator"] = creator.toStdString();
    body["members"] = list;
    body["version"] = version;
    body["by"] = identity.id().toStdString();
    body["ts"] = clock::nowMs();
    return parse(sign(identity, kGroupTag, body));
}

Group Group::parse(const Envelope &env)
{
    const Json body = decodeJson(env.body.toUtf8());
    const Json &members = at(body, "members");
    if (!isUuid(at(body, "id")) || !isPeerId(at(body, "creator")) || !isPeerId(at(body, "by")) || !members.is_array()
        || members.size() > size_t(kMaxGroupMembers) || !at(body, "ts").is_number_integer())
        throw FormatError("Malformed group");
    const Json &version = at(body, "version");
    // Accepts 1 up to and including kMaxGroupVersion; an oversized unsigned number is refused
    // before it is read as signed.
    if (!version.is_number_integer() || (version.is_number_unsigned() && version.get<std::uint64_t>() > std::uint64_t(kMaxGroupVersion))
        || version.get<std::int64_t>() < 1 || version.get<std::int64_t>() > kMaxGroupVersion)
        throw FormatError("Bad group version");
    Group g;
    g.id = toQString(at(body, "id"));
    g.creator = toQString(at(body, "creator"));
    g.by = toQString(at(body, "by"));
    g.version = version.get<std::int64_t>();
    g.name = cleanGroupName(at(body, "name"));
    for (const Json &m : members) {
        if (!m.is_object() || !isPeerId(at(m, "id"))) throw FormatError("Bad group member");
        // A repeated id collapses into one member with the last name given, while the size limit
        // above counts the raw list.
        g.members.insert(toQString(at(m, "id")), cleanMemberName(at(m, "name")));
    }
    if (!validDate(at(body, "ts"))) throw FormatError("Group time out of range");
    g.env = env;
    return g;
}

std::optional<Group> Group::verify(const Envelope &env)
{
    try {
        Group g = parse(env);
        if (!signedBy(env, kGroupTag, g.by)) return std::nullopt;
        return g;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool Group::canApply(const std::optional<Group> &current, const Group &incoming, const QString &me)
{
    // With no group held yet, the definition must list both this user and its own signer.
    if (!current) return incoming.hasMember(me) && incoming.hasMember(incoming.by);
    if (incoming.id != current->id || incoming.creator != current->creator) return false;
    // With version 5 held, 5 to 21 pass and 22 is refused, so a single update cannot use up the
    // version range.
    if (incoming.version < current->version || incoming.version > current->version + 16) return false;
    // Two members may each produce the same next version. The greater signer id wins, so whichever
    // of the two arrives first, peers settle on the same one if both pass the other checks. An
    // identical signature means nothing new.
    if (incoming.version == current->version) {
        if (incoming.env.sig == current->env.sig) return false;
        if (!(incoming.by > current->by)) return false;
    }
    // Membership is judged by the group held, not the incoming one: a newcomer cannot add
    // themselves, and a leaving member can still sign their own removal.
    if (!current->hasMember(incoming.by)) return false;
    QStringList removed;
    for (const auto &[id, name] : current->members.entries())
        if (!incoming.hasMember(id)) removed.append(id);
    // The creator may remove anybody; another member may only take out themselves. If b signs a
    // list without b it applies, but a list without b and c does not. Updates that remove nobody
    // pass for any current member.
    if (!removed.isEmpty() && incoming.by != current->creator)
        return removed.size() == 1 && removed.first() == incoming.by;
    return true;
}

// `file` and `recall` are left out of the body when not given. Text over the limit makes this
// throw, since the result comes from _parse.
GroupMessage GroupMessage::create(const Identity &identity, const QString &gid, const QString &id, const QString &text,
                                  const std::optional<Json> &file, const std::optional<QString> &recall)
{
    Json body = Json::object();
    body["gid"] = gid.toStdString();
    body["id"] = id.toStdString();
    body["author"] = identity.id().toStdString();
    body["ts"] = clock::nowMs();
    body["text"] = text.toStdString();
    if (file) body["file"] = *file;
    if (recall) body["recall"] = recall->toStdString();
    return _parse(sign(identity, kMessageTag, body));
}

GroupMessage GroupMessage::_parse(const Envelope &env)
{
    const Json body = decodeJson(env.body.toUtf8());
    const Json &text = at(body, "text");
    // Text must be present even when a file or recall is sent, though it may be empty. Its length
    // counts UTF-16 units, so an emoji outside the basic plane takes two.
    if (!isUuid(at(body, "gid")) || !isUuid(at(body, "id")) || !isPeerId(at(body, "author"))
        || !at(body, "ts").is_number_integer() || !text.is_string() || toQString(text).size() > kMaxGroupText)
        throw FormatError("Malformed group message");
    const Json &recall = at(body, "recall");
    if (!recall.is_null() && !isUuid(recall)) throw FormatError("Malformed recall");
    const Json &file = at(body, "file");
    if (!file.is_null() && !file.is_object()) throw FormatError("Malformed group message");
    if (!validDate(at(body, "ts"))) throw FormatError("Group message time out of range");
    GroupMessage m;
    m.gid = toQString(at(body, "gid"));
    m.id = toQString(at(body, "id"));
    m.author = toQString(at(body, "author"));
    m.ts = at(body, "ts").get<std::int64_t>();
    m.text = toQString(text);
    m.env = env;
    if (file.is_object()) m.file = file;
    if (!recall.is_null()) m.recall = toQString(recall);
    return m;
}

// Shows only that the author signed this body; whether the author belongs to the group `gid` is
// not examined here.
std::optional<GroupMessage> GroupMessage::verify(const Envelope &env)
{
    try {
        GroupMessage m = _parse(env);
        if (!signedBy(env, kMessageTag, m.author)) return std::nullopt;
        return m;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QByteArray GroupRequests::encode() const
{
    Json list = Json::array();
    for (const Group &g : waiting) list.push_back(g.env.toJson());
    Json refused = Json::array();
    for (const QString &id : declined) refused.push_back(id.toStdString());
    Json gone = Json::array();
    for (const auto &[id, version] : deleted) gone.push_back(Json {{"gid", id.toStdString()}, {"v", version}});
    return encodeJson(Json {{"waiting", std::move(list)}, {"declined", std::move(refused)}, {"deleted", std::move(gone)}});
}

GroupRequests GroupRequests::decode(const QByteArray &data)
{
    GroupRequests r;
    Json j;
    try {
        j = decodeJson(data);
    } catch (const std::exception &) {
        return r;
    }
    if (!j.is_object()) return r;
    if (const Json &list = at(j, "waiting"); list.is_array())
        for (const Json &e : list) {
            try {
                Group g = Group::parse(Envelope::fromJson(e));
                if (std::none_of(r.waiting.begin(), r.waiting.end(), [&](const Group &w) { return w.id == g.id; }))
                    r.waiting.push_back(std::move(g));
            } catch (const std::exception &) {
            }
        }
    if (const Json &list = at(j, "declined"); list.is_array())
        for (const Json &e : list)
            if (isUuid(e) && !r.declined.contains(toQString(e))) r.declined.append(toQString(e));
    if (const Json &list = at(j, "deleted"); list.is_array())
        for (const Json &e : list) {
            if (!e.is_object()) continue;
            const Json &id = at(e, "gid"), &v = at(e, "v");
            if (!isUuid(id) || !v.is_number_integer()) continue;
            const QString gid = toQString(id);
            if (std::none_of(r.deleted.begin(), r.deleted.end(), [&](const auto &d) { return d.first == gid; }))
                r.deleted.emplace_back(gid, v.get<qint64>());
        }
    return r;
}

QString GroupRequests::fileIn(const QString &folder) { return QDir(folder).filePath(QStringLiteral("group-requests.json")); }

} // namespace palvero
