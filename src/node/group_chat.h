#pragma once
// Group chats without a server: every member keeps the newest signed group version it accepted
// and the group's signed messages, and members bring each other up to date whenever they are
// connected, by digest while they agree and by lists of message ids when they do not. Group files
// are only described in a message; a member fetches the data from the author or any other member
// holding a copy that matches the author's signed hash.

#include "base/async.h"
#include "base/json.h"
#include "store/groups.h"
#include "wire/group_messages.h"
#include "store/models.h"

#include <QHash>
#include <QString>
#include <array>
#include <QStringList>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace palvero {

class NodeContext;
class SecureChannel;
struct PeerState;

class GroupChat {
public:
    static constexpr int kMaxGroups = 500;
    static constexpr int kRecentMessages = 500;
    static constexpr qint64 kMaxSyncDelayMs = 300000;
    // Requests: groups signed by someone the user never talked with. They wait apart, quietly,
    // so a stranger's groups can neither fill the user's 500 nor ring; the oldest goes first.
    static constexpr int kMaxRequests = 20;
    static constexpr int kMaxRequestMessages = 10; // what strangers post in one, at most
    static constexpr int kMaxRequestText = 16384;  // characters of text in one, at most
    static constexpr int kMaxDeclined = 200;
    static constexpr int kMaxDeleted = 500;
    // Member lists fill the peer table this far at most: the rest stays free for people who
    // announce themselves, however many members the groups list.
    static constexpr int kMaxMemberPeers = 1500;

    explicit GroupChat(NodeContext &node);
    ~GroupChat();

    static constexpr std::array kMessageTypes {"ginfo", "ginfo-req", "gsync", "gsyncd", "gmsg", "gack", "gfile-get", "gfile-miss"};

    // ---- Groups
    Group createGroup(const QString &name, const QStringList &ids);
    void addGroupMembers(const QString &groupId, const QStringList &ids);
    void removeGroupMember(const QString &groupId, const QString &peerId);
    void renameGroup(const QString &groupId, const QString &name);
    void leaveGroup(const QString &groupId);
    QList<Group> groups() const;
    std::optional<Group> group(const QString &groupId) const;
    bool isActiveGroup(const Group &group) const;

    // ---- Requests
    QList<Group> requests() const; // newest first
    std::optional<Group> request(const QString &groupId) const;
    bool isRequest(const QString &groupId) const { return request(groupId).has_value(); }
    // Makes it one of the user's groups, with the notice it never had; false when there is no
    // such request or the user's groups are at their limit.
    bool acceptRequest(const QString &groupId);
    // Forgets it and what was posted in it; the same group offered again is ignored.
    void declineRequest(const QString &groupId);
    // The same for every request the person signed (once the user blocked them).
    void declineRequestsFrom(const QString &peerId);
    // The user deleted the group (it was no longer active): only a version newer than this one
    // may bring it back.
    void rememberDeleted(const Group &group);

    // ---- Messages
    // Nothing when the group is unknown or this node is no longer a member; throws FormatError
    // for a text over 8192 code units.
    std::optional<ChatItem> sendGroupText(const QString &groupId, const QString &text);
    // Hashes the whole file off the event loop; fails when the file cannot be read.
    QCoro::Task<std::optional<ChatItem>> sendGroupFile(QString groupId, QString file);
    QCoro::Task<void> downloadGroupFile(QString groupId, QString itemId);
    // The group side of recall: a signed recall posted to the members.
    void recall(const Group &group, const QString &itemId);

    // ---- Internal steps, also driven by tests and benchmarks
    void _applyGroup(const Group &group, const std::optional<Group> &previous);
    void _broadcastGroup(const Group &group, const QStringList &recipients);
    void _updateGroup(const Group &old, const MemberMap &members, const QString &name);
    void _postGroupMessage(const Group &group, const GroupMessage &message, const QString &itemId);
    QCoro::Task<void> _onGroupMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                      QString type, Json message);
    QList<ChatItem> _recentGroupMessages(const Group &group) const;
    GroupDigest _groupDigest(const Group &group) const;
    QCoro::Task<void> _syncGroupsWith(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                      bool full = false);
    QCoro::Task<void> _sendGroupSync(std::shared_ptr<SecureChannel> channel, Group group);
    QCoro::Task<void> _sendGroupList(std::shared_ptr<SecureChannel> channel, Group group, bool request = false);
    QCoro::Task<void> _sendGroupDigest(std::shared_ptr<SecureChannel> channel, Group group);
    void _syncGroupsDue();
    qint64 _groupSyncDelay(int connectedPeers) const;
    // Tests pin the jitter; r is in [0, 1).
    void setRandomSource(std::function<double()> random) { _random = std::move(random); }

    // ---- Group files, downloading side (the file transfers call back here)
    QCoro::Task<void> _nextGroupHolder(QString conversationId, QString itemId);
    void _forgetHolders(const QString &itemId) { _holders.remove(itemId); }
    bool hasHolders(const QString &itemId) const { return _holders.contains(itemId); }
    // ---- Holder side
    bool _canServe(const ChatItem *item) const;
    // A "file-cancel" from the downloader stops what is served to it.
    void _forgetServing(const QString &peerId, const QString &fileId) { _serving.remove(peerId + QLatin1Char(':') + fileId); }

private:
    struct Serving {
        Shared<> done;
    };
    QCoro::Task<void> _serveGroupFile(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                      QString conversationId, QString itemId, qint64 offset);
    QCoro::Task<void> _streamGroupFile(QString key, std::shared_ptr<Serving> serving, std::shared_ptr<SecureChannel> channel,
                                       QString conversationId, QString itemId, qint64 offset);
    void _onGmsg(const std::shared_ptr<PeerState> &peer, const std::shared_ptr<SecureChannel> &channel, const Json &m);
    void _onOffered(const Group &incoming);
    qsizetype _requestAt(const QString &groupId) const;
    bool _promote(const QString &groupId);
    void _dropRequest(qsizetype at, bool decline);
    bool _roomInRequest(const QString &conversationId, const GroupMessage &message) const;
    void _requestsChanged();
    void _saveRequests();
    QCoro::Task<void> _answerList(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel, QString groupId,
                                  QList<Envelope> missing, bool request, bool counted);
    const Group *_stored(const QString &groupId) const;
    std::vector<const ChatItem *> _recent(const Group &group) const; // valid until the list changes
    bool _wasRecalledBy(const QString &conversationId, const QString &itemId, const QString &author) const;
    QString _who(const QString &id, const Group &group, const std::optional<Group> &previous) const;
    void _addNotice(const QString &conversationId, const QString &text);

    NodeContext &_node;
    QHash<QString, QStringList> _holders;                  // item id -> peers still to ask
    QHash<QString, std::shared_ptr<Serving>> _serving;     // "<peer id>:<item id>" -> the stream served
    std::function<double()> _random;
    std::vector<Group> _requests; // oldest first
    QStringList _declined;        // oldest first
    std::vector<std::pair<QString, qint64>> _deleted; // id and version at deletion, oldest first
    // Whether what a peer says of a group the user deleted is older than the deletion.
    bool _deletedSince(const QString &groupId, std::optional<qint64> version) const;
    QTimer _requestsSave;
    bool _requestsDirty = false;
};

} // namespace palvero
