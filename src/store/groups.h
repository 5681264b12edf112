#pragma once
// Signed group definitions and group messages. The envelope, never a re-encoding, is what is
// stored, forwarded and verified.

#include "crypto/identity.h"
#include "store/models.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace palvero {

constexpr qint64 kMaxGroupVersion = 2147483648LL;
constexpr int kMaxGroupMembers = 512;
constexpr int kMaxGroupText = 8192;

// Peer id -> display name, in first-seen order.
class MemberMap {
public:
    void insert(const QString &id, const QString &name);
    bool contains(const QString &id) const;
    QString value(const QString &id) const;
    const QList<std::pair<QString, QString>> &entries() const { return _entries; }
    qsizetype size() const { return _entries.size(); }

private:
    QList<std::pair<QString, QString>> _entries;
    QHash<QString, qsizetype> _at; // id -> position in _entries: lists of 512 are looked up often
};

struct Group {
    QString id;
    QString name;
    QString creator;
    MemberMap members;
    qint64 version = 0;
    QString by;
    Envelope env;

    QString conversationId() const { return QStringLiteral("g_") + id; }
    bool hasMember(const QString &peerId) const { return members.contains(peerId); }
    Json toJson() const { return env.toJson(); }

    static Group create(const Identity &identity, const QString &id, const QString &name, const QString &creator,
                        const MemberMap &members, qint64 version);
    static Group parse(const Envelope &env); // throws FormatError, no signature check
    static std::optional<Group> verify(const Envelope &env);
    static bool canApply(const std::optional<Group> &current, const Group &incoming, const QString &me);
};

struct GroupMessage {
    QString gid, id, author;
    qint64 ts = 0;
    QString text;
    Envelope env;
    std::optional<Json> file; // the descriptor object, checked by the receiver
    std::optional<QString> recall;

    static GroupMessage create(const Identity &identity, const QString &gid, const QString &id, const QString &text,
                               const std::optional<Json> &file = std::nullopt,
                               const std::optional<QString> &recall = std::nullopt);
    static GroupMessage _parse(const Envelope &env); // throws FormatError
    static std::optional<GroupMessage> verify(const Envelope &env);
};

// Groups that someone the user never talked with put the user in wait apart from the user's
// groups, oldest first, until the user takes them up; the ids the user turned down stay refused,
// and the groups the user deleted stay deleted.
// Kept in a small file of their own beside the groups, so a store of an earlier version reads
// every group it holds as the user's.
struct GroupRequests {
    std::vector<Group> waiting;
    QStringList declined;
    // Groups the user deleted, with the version they had then, oldest first: an older copy that
    // still lists the user must not bring one back, a newer version (a real re-add) may.
    std::vector<std::pair<QString, qint64>> deleted;

    QByteArray encode() const;
    static GroupRequests decode(const QByteArray &data); // what cannot be read is left out
    static QString fileIn(const QString &folder);
};

QString cleanGroupName(const Json &value);
QString cleanMemberName(const Json &value);

} // namespace palvero
