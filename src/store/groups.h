#pragma once
// Signed group definitions and group messages. The envelope, never a re-encoding, is what is
// stored, forwarded and verified.

#include "crypto/identity.h"
#include "store/models.h"

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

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

QString cleanGroupName(const Json &value);
QString cleanMemberName(const Json &value);

} // namespace palvero
