#pragma once
// The messages that keep a group chat in step between its members: the signed group record,
// posts, their receipts, and the digests and lists that find what one member lacks. Records
// and posts are signed envelopes, opaque here; the store checks their signatures.

#include "base/json.h"

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace palvero {

// The group a message is about, and the version of its record the sender holds (only some
// messages carry one).
struct GroupRef {
    QString gid;
    std::optional<qint64> v;
    static std::optional<GroupRef> fromJson(const Json &m); // nothing without a "gid" text
};

// "ginfo" carries a group's signed record; "gmsg" a signed post.
struct GroupEnvelope {
    static constexpr const char *kInfo = "ginfo";
    static constexpr const char *kPost = "gmsg";
    Json env;
    Json toJson(const char *type) const;
};

// "ginfo-req": send me the group's record.
struct GroupInfoRequest {
    static constexpr const char *kType = "ginfo-req";
    QString gid;
    Json toJson() const;
};

// "gack": the member has the post on disk.
struct GroupAck {
    static constexpr const char *kType = "gack";
    QString gid, id;
    Json toJson() const;
    static std::optional<GroupAck> fromJson(const Json &m);
};

// "gsyncd": a digest of the recent posts the sender holds (their count and a hash of their ids)
// and its record's version; a member whose digest differs answers with its list.
struct GroupDigest {
    static constexpr const char *kType = "gsyncd";
    QString gid;
    std::optional<qint64> v, n;
    std::optional<QString> h;
    Json toJson() const;
    static GroupDigest fromJson(const Json &m, const GroupRef &group);
    bool sameContent(const GroupDigest &o) const { return n && h && n == o.n && h == o.h; }
};

// "gsync": the ids of the recent posts the sender holds; the other answers with those it lacks.
// `req` asks for the other's list in turn; `asked` says the answer is paid for by the sender.
struct GroupList {
    static constexpr const char *kType = "gsync";
    QString gid;
    std::optional<QStringList> have; // nothing unless it was an array (texts only are kept)
    bool req = false, asked = false;
    Json toJson() const;
    static GroupList fromJson(const Json &m, QString gid);
};

} // namespace palvero
