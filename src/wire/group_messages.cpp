#include "wire/group_messages.h"

namespace palvero {

std::optional<GroupRef> GroupRef::fromJson(const Json &m)
{
    const auto gid = jsonText(m, "gid");
    if (!gid) return std::nullopt;
    const auto v = m.find("v");
    const bool versioned = v != m.end() && v->is_number_integer();
    return GroupRef {*gid, versioned ? std::optional<qint64>(v->get<qint64>()) : std::nullopt};
}

Json GroupEnvelope::toJson(const char *type) const { return Json {{"t", type}, {"env", env}}; }

Json GroupInfoRequest::toJson() const { return Json {{"t", kType}, {"gid", gid.toStdString()}}; }

Json GroupAck::toJson() const { return Json {{"t", kType}, {"gid", gid.toStdString()}, {"id", id.toStdString()}}; }

std::optional<GroupAck> GroupAck::fromJson(const Json &m)
{
    const auto gid = jsonText(m, "gid"), id = jsonText(m, "id");
    if (!gid || !id) return std::nullopt;
    return GroupAck {*gid, *id};
}

Json GroupDigest::toJson() const
{
    Json m {{"t", kType}, {"gid", gid.toStdString()}};
    if (v) m["v"] = *v;
    if (n) m["n"] = *n;
    if (h) m["h"] = h->toStdString();
    return m;
}

GroupDigest GroupDigest::fromJson(const Json &m, const GroupRef &group)
{
    return GroupDigest {group.gid, group.v, jsonInt(m, "n"), jsonText(m, "h")};
}

Json GroupList::toJson() const
{
    Json ids = Json::array();
    for (const QString &id : have.value_or(QStringList())) ids.push_back(id.toStdString());
    Json m {{"t", kType}, {"gid", gid.toStdString()}, {"have", std::move(ids)}};
    if (req) m["req"] = true;
    if (asked) m["asked"] = true;
    return m;
}

GroupList GroupList::fromJson(const Json &m, QString gid)
{
    GroupList list {std::move(gid), std::nullopt, jsonBool(m, "req").value_or(false), jsonBool(m, "asked").value_or(false)};
    const auto have = m.find("have");
    if (have != m.end() && have->is_array()) {
        QStringList ids;
        for (const Json &id : *have)
            if (id.is_string()) ids.append(toQString(id));
        list.have = std::move(ids);
    }
    return list;
}

} // namespace palvero
