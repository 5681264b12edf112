#pragma once
// The running node as the chat screens see it: the conversation list, the open conversation's
// message rows and header, and the actions the screens take.

#include "node/chat_node.h"
#include "store/peer_address.h"
#include "crypto/app_lock.h"
#include "ui/chat_logic.h"
#include "ui/list_sync.h"
#include "ui/settings_logic.h"

#include <QAbstractListModel>
#include <QQuickImageProvider>
#include <QJSValue>
#include <QMutex>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <functional>

namespace palvero::ui {

// The sidebar's list in one model, so that only the rows in view are ever built: the matching
// conversations, then (while searching) the "Tin nhắn" label and one row per message hit.
class ConversationListModel : public SyncedListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, SubtitleRole, TimeRole, UnreadRole, PinnedRole, MutedRole,
                OnlineRole, GroupRole, KindRole, NameRole };
    explicit ConversationListModel(ChatNode *node, QObject *parent = nullptr) : SyncedListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : _listed() + (_hits.isEmpty() ? 0 : 1 + int(_hits.size()));
    }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void refresh();
    // One conversation's row again: changed in place, moved to its place, added or removed.
    void updateConversation(const QString &id);
    void refreshRequests();
    void setSearch(const QString &query, QList<SearchHit> hits);
    int matching() const { return _listed(); }
    // Groups from strangers show as one quiet row at the top, opened into their own rows.
    bool requestsOpen() const { return _requestsOpen; }
    void setRequestsOpen(bool open);
    int total() const { return int(_all.size()); } // every conversation, matching or not
    int hitCount() const { return int(_hits.size()); }

Q_SIGNALS:
    void countsChanged();

private:
    QVariant hitData(const SearchHit &hit, int role) const;
    QString _query;
    QList<SearchHit> _hits;
    bool _requestsOpen = false;
    struct Row {
        QString kind = QStringLiteral("conversation"); // or "requests" (the row that opens them), "request"
        QString id, title, subtitle, time;
        int unread = 0;
        bool pinned = false, muted = false, online = false, group = false;
        qint64 ts = 0;
        bool operator==(const Row &) const = default;
    };
    Row _rowFor(const Conversation &c) const;
    std::vector<Row> _requestRows() const;
    int _listed() const { return int(_head.size() + _rows.size()); }
    ChatNode *_node;
    std::vector<Row> _head; // the requests' rows, above the conversations
    std::vector<Row> _rows;
    QSet<QString> _all; // every conversation the list has, matching the search or not
};

// The contacts pane: known peers matching the search, online first.
class ContactListModel : public SyncedListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, StatusRole, OnlineRole, PinnedRole, MutedRole, HiddenRole };
    explicit ContactListModel(ChatNode *node, QObject *parent = nullptr) : SyncedListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void refresh(const QString &query);
    // One peer's row again: changed in place, moved to its place, added or removed.
    void updatePeer(const QString &id);
    int online() const { return _online; }

Q_SIGNALS:
    void countsChanged();

private:
    struct Row {
        QString id, name, status;
        bool online = false, pinned = false, muted = false, hidden = false;
        bool operator==(const Row &) const = default;
    };
    std::optional<Row> _rowFor(const PeerState &p, qint64 now) const;
    ChatNode *_node;
    QString _query;
    std::vector<Row> _rows;
    int _online = 0;
};

// Rows newest first, so new messages are insertions at the top of a bottom-up list.
class MessageListModel : public SyncedListModel {
    Q_OBJECT
    Q_PROPERTY(int hidden READ hidden NOTIFY windowChanged)
    Q_PROPERTY(int itemCount READ itemCount NOTIFY windowChanged)
public:
    enum Role { KindRole = Qt::UserRole + 1, ItemIdRole, TextRole, OutRole, FirstRole, LastRole, RecalledRole,
                ClockRole, FullTimeRole, DayRole, StateIconRole, StateLabelRole, StateTipRole, StateAccentRole,
                FailedRole, ShowStateRole, CanRecallRole, AuthorRole, AuthorNameRole, AuthorColorRole, FileRole };
    explicit MessageListModel(ChatNode *node, QObject *parent = nullptr) : SyncedListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setConversation(const QString &id); // starts again at 300 items
    void refresh();
    // The open conversation's item came, or changed: only its rows (and a neighbour's run) change.
    void itemAdded(const QString &itemId);
    void itemChanged(const QString &itemId);
    int hidden() const { return _hidden; }
    int itemCount() const { return _total; } // the whole history, shown or not
    Q_INVOKABLE void showMore();
    // Time-read roles (recall allowed, day labels) read again.
    void timePassed();

Q_SIGNALS:
    void windowChanged();

private:
    ChatNode *_node;
    QString _conversation;
    int _window = kMessageWindowStep;
    int _hidden = 0;
    int _total = 0;
    struct Shown {
        QString key; // the row's kind and its item's id
        MessageRow::Kind kind;
        bool first = false, last = false;
        ChatItem item;
        bool operator==(const Shown &) const = default;
    };
    QVariant _rowData(const Shown &row, int role) const;
    std::vector<Shown> _rows; // newest first
};

// Picture files by peer id. The loop resolves them with the node; the image provider, which
// runs on Qt Quick's loader threads, reads only this map and never touches the node.
class AvatarFiles {
public:
    void set(const QString &id, const std::optional<QString> &file);
    std::optional<QString> file(const QString &id) const;

private:
    mutable QMutex _mutex;
    QHash<QString, QString> _files;
};

// "image://avatar/<id>/<version>": the picture the node has for an id, cut to a circle.
class AvatarImages : public QQuickImageProvider {
public:
    explicit AvatarImages(std::shared_ptr<const AvatarFiles> files)
        : QQuickImageProvider(QQuickImageProvider::Image), _files(std::move(files)) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    std::shared_ptr<const AvatarFiles> _files;
};

// What the connect-by-IP prompt's answer means: host and port, or nothing when it is no address.
struct HostPort {
    QString host;
    quint16 port;
};
std::optional<HostPort> parseHostPort(const QString &text);

// Whether the display name is still the one made from the machine's name.
bool namedAfterMachine(const QString &displayName, const QString &hostName);

class NodeModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
    Q_PROPERTY(QString ownId READ ownId CONSTANT)
    Q_PROPERTY(QString fingerprint READ ownFingerprint CONSTANT)
    Q_PROPERTY(QString ownLink READ ownLink CONSTANT)
    Q_PROPERTY(QString groupedOwnId READ groupedOwnId CONSTANT)
    Q_PROPERTY(QObject *conversations READ conversations CONSTANT)
    Q_PROPERTY(QObject *messages READ messages CONSTANT)
    Q_PROPERTY(QObject *contacts READ contacts CONSTANT)
    Q_PROPERTY(int contactsOnline READ contactsOnline NOTIFY countsChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(int matchingCount READ matchingCount NOTIFY countsChanged)
    Q_PROPERTY(int hitCount READ hitCount NOTIFY countsChanged)
    Q_PROPERTY(QString openId READ openId NOTIFY openChanged)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY headerChanged)
    Q_PROPERTY(QString headerStatus READ headerStatus NOTIFY headerChanged)
    Q_PROPERTY(QString headerFingerprint READ headerFingerprint NOTIFY headerChanged)
    Q_PROPERTY(bool headerOnline READ headerOnline NOTIFY headerChanged)
    // The open one-to-one conversation's peer can be called (reachable, not blocked).
    Q_PROPERTY(bool openCanContact READ openCanContact NOTIFY headerChanged)
    Q_PROPERTY(bool openIsGroup READ openIsGroup NOTIFY openChanged)
    Q_PROPERTY(bool stranger READ stranger NOTIFY headerChanged)
    // The open group is a stranger's request: who made it, for the line above its messages.
    Q_PROPERTY(bool openIsRequest READ openIsRequest NOTIFY headerChanged)
    Q_PROPERTY(QString requestText READ requestText NOTIFY headerChanged)
    Q_PROPERTY(bool requestsOpen READ requestsOpen NOTIFY countsChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY headerChanged)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY countsChanged)
    Q_PROPERTY(int conversationCount READ conversationCount NOTIFY countsChanged)
    Q_PROPERTY(QString ownAvatar READ ownAvatar NOTIFY changed)
    Q_PROPERTY(QString storageError READ storageError NOTIFY changed)
    Q_PROPERTY(bool namedAfterMachine READ isNamedAfterMachine NOTIFY changed)
    Q_PROPERTY(QStringList localAddresses READ localAddresses CONSTANT)
    Q_PROPERTY(int listenPort READ listenPort CONSTANT)
    Q_PROPERTY(bool discoveryGraceOver READ discoveryGraceOver NOTIFY changed)
    Q_PROPERTY(bool heardOwnAnnouncements READ heardOwnAnnouncements NOTIFY changed)
    Q_PROPERTY(bool onboarded READ onboarded NOTIFY changed)
    Q_PROPERTY(bool lockEnabled READ lockEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList versionsAround READ versionsAround NOTIFY versionsChanged)
    Q_PROPERTY(QString newerVersionAround READ newerVersionAround NOTIFY versionsChanged)
    Q_PROPERTY(QString updateUrl READ updateUrl NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(bool bridgeConfigured READ bridgeConfigured NOTIFY changed)
    Q_PROPERTY(QString bridgeState READ bridgeState NOTIFY changed)
    Q_PROPERTY(QString bridgeWhere READ bridgeWhere NOTIFY changed)
    Q_PROPERTY(QString bridgeError READ bridgeError NOTIFY changed)
    Q_PROPERTY(QString bridgeStatus READ bridgeStatus NOTIFY changed)
    Q_PROPERTY(bool autoCheckUpdates READ autoCheckUpdates NOTIFY changed)
    // Grows on every node-wide change; bindings that call functions depend on it.
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    // Grows when a peer's presence or record changes (pickers, member lists).
    Q_PROPERTY(int peersRevision READ peersRevision NOTIFY peersChanged)
    // Grows when the open conversation's history changes (its media library).
    Q_PROPERTY(int historyRevision READ historyRevision NOTIFY historyChanged)
public:
    static constexpr int kMaxText = ChatNode::kMaxText;

    explicit NodeModel(ChatNode *node, QObject *parent = nullptr);
    // Whether the user can see the window now (true when it cannot be told).
    void setVisibilityCheck(std::function<bool()> visible) { _visible = std::move(visible); }

    QString ownName() const { return _node->identity().name(); }
    QString ownId() const { return _node->identity().id(); }
    QString ownFingerprint() const { return fingerprint(ownId()); }
    QString ownLink() const { return peerLink(ownId()); }
    QString groupedOwnId() const { return groupedPeerId(ownId()); }

    // ---- Settings
    bool lockEnabled() const { return _node->settings().lockEnabled(); }
    QVariantList versionsAround() const;
    QString newerVersionAround() const { return _node->newerVersionAround().value_or(QString()); }
    QString updateUrl() const { return _node->settings().updateUrl; }
    static QString appVersion() { return QString::fromLatin1(kAppVersion); }
    bool autoCheckUpdates() const { return _node->settings().autoCheckUpdates; }
    // The live settings as the dialog's working copy starts from them (the port as text).
    Q_INVOKABLE QVariantMap settingsDraft() const;
    // Saves the working copy over the live settings; the block list and the password stay what
    // they are now. `done` hears back with an empty problem, or why nothing was saved.
    Q_INVOKABLE void saveSettings(const QVariantMap &draft, const QJSValue &done);
    // [{id, name, fingerprint}] in the stored order.
    Q_INVOKABLE QVariantList blockedPeers() const;
    Q_INVOKABLE void unblock(const QString &id, const QJSValue &done);
    // Empty when the new password was stored; otherwise why not.
    Q_INVOKABLE void setAppPassword(const QString &password, const QString &repeated, const QJSValue &done);
    Q_INVOKABLE void removeAppPassword();
    QString bridgeStatus() const;
    bool bridgeConfigured() const { return _node->settings().bridgeConfigured(); }
    QString bridgeState() const { return _node->bridgeClient() ? bridgeStateName(_node->bridgeClient()->state()) : QStringLiteral("off"); }
    QString bridgeWhere() const { return _node->bridgeWhere(); }
    QString bridgeError() const;
    Q_INVOKABLE QString bridgeAdvice() const;
    Q_INVOKABLE QString defaultBridgeHost() const { return QString::fromLatin1(kDefaultBridgeHost); }

    // ---- Adding a person by id
    // {found, id, name, fingerprint} or {found: false, problem}.
    Q_INVOKABLE QVariantMap parseAddress(const QString &text) const;
    // Records the person as a contact; an empty name leaves their name to the first meeting.
    Q_INVOKABLE void addKnownPerson(const QString &id, const QString &name);
    QObject *conversations() { return &_conversations; }
    QObject *messages() { return &_messages; }
    QObject *contacts() { return &_contacts; }
    int contactsOnline() const { return _contacts.online(); }
    QString searchText() const { return _searchText; }
    void setSearchText(const QString &text);
    int matchingCount() const { return _conversations.matching(); }
    int hitCount() const { return _conversations.hitCount(); }
    QString openId() const { return _open; }
    QString headerTitle() const;
    QString headerStatus() const;
    QString headerFingerprint() const { return _open.isEmpty() || openIsGroup() ? QString() : fingerprint(_open); }
    bool headerOnline() const;
    bool openIsGroup() const { return isGroupConversation(_open); }
    bool openCanContact() const { return !_open.isEmpty() && !openIsGroup() && _node->canContact(_open); }
    bool stranger() const { return !_open.isEmpty() && !openIsGroup() && _node->isStranger(_open); }
    bool canSend() const;
    bool openIsRequest() const { return openIsGroup() && _node->_groupChat().isRequest(_open.mid(2)); }
    QString requestText() const;
    bool requestsOpen() const { return _conversations.requestsOpen(); }
    Q_INVOKABLE void toggleRequests();
    // The open request: taken up (false when the user's groups are full), turned down, or
    // turned down with its maker blocked.
    Q_INVOKABLE bool acceptRequest();
    Q_INVOKABLE void declineRequest();
    Q_INVOKABLE void blockRequester();
    int onlineCount() const;
    int conversationCount() const { return _conversations.total(); }

    Q_INVOKABLE void open(const QString &conversationId);
    Q_INVOKABLE void close() { open(QString()); }
    // Empty when sent (or nothing to send); otherwise why it was not, and the text stays.
    Q_INVOKABLE QString sendText(const QString &text);
    Q_INVOKABLE static QString sendProblem(const QString &text);
    Q_INVOKABLE void recall(const QString &itemId);
    Q_INVOKABLE void deleteLocally(const QString &itemId);
    // Brings back the message deleted last, while its notice offers "Hoàn tác".
    Q_INVOKABLE void undoDelete();
    Q_INVOKABLE void retry(const QString &itemId);
    // A file card's button: "accept", "decline", "cancel", "retry", "open", "reveal" or "download".
    Q_INVOKABLE void fileAction(const QString &itemId, const QString &action);
    // Sends each regular file of `paths` (local paths or file URLs) in turn; folders are skipped.
    // Empty when all went; otherwise what went wrong, for a notice.
    Q_INVOKABLE QString sendFiles(const QVariantList &paths);
    // The open conversation's shared pictures ("image"), videos, links or files, by month, newest
    // first: [{label, count, entries: [{itemId, name, size, sender, time, local, url, link, tip}]}].
    Q_INVOKABLE QVariantList media(const QString &kind) const;
    // Fetches a file the library lists but this machine does not have.
    Q_INVOKABLE void fetchFile(const QString &itemId);
    Q_INVOKABLE void markReadIfSeen();
    Q_INVOKABLE bool isPinned(const QString &id) const { return _node->isPinned(id); }
    Q_INVOKABLE bool isMuted(const QString &id) const { return _node->isMuted(id); }
    Q_INVOKABLE void setPinned(const QString &id, bool on);
    Q_INVOKABLE void setMuted(const QString &id, bool on);
    Q_INVOKABLE void markUnread(const QString &id);
    Q_INVOKABLE void setHidden(const QString &id, bool on);
    Q_INVOKABLE void deleteConversation(const QString &id);
    Q_INVOKABLE void block(const QString &id);
    QString ownAvatar() const { return avatarUrl(ownId()); }
    QString storageError() const { return _node->storageError().value_or(QString()); }
    bool isNamedAfterMachine() const;
    QStringList localAddresses() const { return _addresses; }
    int listenPort() const { return _node->port(); }
    bool discoveryGraceOver() const { return _graceOver; }
    bool heardOwnAnnouncements() const { return _node->heardOwnAnnouncements(); }
    bool onboarded() const { return _node->settings().onboarded; }
    int revision() const { return _revision; }
    int peersRevision() const { return _peersRevision; }
    int historyRevision() const { return _historyRevision; }

    // The picture for an id as an image source, or empty (initials are shown then).
    Q_INVOKABLE QString avatarUrl(const QString &id) const;
    std::shared_ptr<const AvatarFiles> avatarFiles() const { return _avatarFiles; }
    // Empty when the name was saved; otherwise what went wrong, and the old name stays.
    Q_INVOKABLE QString rename(const QString &name);
    // Empty when the picture was taken; otherwise what went wrong, for a notice.
    Q_INVOKABLE QString setAvatarFromFile(const QString &path);
    Q_INVOKABLE void removeAvatar();
    Q_INVOKABLE void refreshNetwork();
    Q_INVOKABLE QString addressesText() const;
    Q_INVOKABLE QString downloadsFolder() const;
    Q_INVOKABLE void setOnboarded();
    // Connects by "host:port"; `done` hears back with an empty problem or the dialog to show.
    Q_INVOKABLE void connectTo(const QString &address, const QJSValue &done);
    Q_INVOKABLE QString exportName(const QString &title) const;
    Q_INVOKABLE void exportConversation(const QString &id, const QString &path, const QJSValue &done);
    Q_INVOKABLE QString conversationTitle(const QString &id) const;
    Q_INVOKABLE bool isActiveGroup(const QString &id) const;

    // ---- Groups
    // Creates the group and answers its conversation id.
    Q_INVOKABLE QString createGroup(const QString &name, const QStringList &ids);
    // The peers a picker offers, in the node's order, without the members of `groupConversation`
    // (when given) and narrowed to names containing `filter`: [{id, name, fingerprint, online}].
    Q_INVOKABLE QVariantList pickCandidates(const QString &filter, const QString &groupConversation) const;
    // A group's members dialog: {found, name, active, creator, members: [{id, name, subtitle, you,
    // online, canRemove}]}, the members sorted by name.
    Q_INVOKABLE QVariantMap groupDetails(const QString &groupConversation) const;
    Q_INVOKABLE void addGroupMembers(const QString &groupConversation, const QStringList &ids);
    Q_INVOKABLE void removeGroupMember(const QString &groupConversation, const QString &peerId);
    Q_INVOKABLE void renameGroup(const QString &groupConversation, const QString &name);
    Q_INVOKABLE void leaveGroup(const QString &groupConversation);
    Q_INVOKABLE QString initials(const QString &name) const { return ui::initials(name); }
    Q_INVOKABLE QColor colorForId(const QString &id) const { return ui::colorForId(id); }

Q_SIGNALS:
    void changed();
    void headerChanged();
    void countsChanged();
    void versionsChanged();
    void peersChanged();
    void historyChanged();
    void openChanged();
    void searchChanged();
    // Something the user asked for did not work out later, in words for a notice.
    void notice(const QString &text);

private:
    ChatNode *_node;
    std::shared_ptr<AvatarFiles> _avatarFiles = std::make_shared<AvatarFiles>();
    ConversationListModel _conversations;
    MessageListModel _messages;
    ContactListModel _contacts;
    SearchCache _searchCache;
    QString _searchText;
    // A notice for later (the desktop answers after the call), unless this model is gone by then.
    std::function<void()> _noticeLater(const QString &text);
    QString _open;
    std::optional<std::pair<ChatItem, qsizetype>> _deleted; // the last local delete and its place, for its undo
    std::function<bool()> _visible;
    enum class ItemEvent { added, changed, removed };
    void _onItem(const QString &conversationId, const QString &itemId, ItemEvent what);
    void _onPeer(const QString &id);
    void _onConversation(const QString &id);
    void _searchAgainSoon();
    bool _graceOver = false;
    int _revision = 0, _peersRevision = 0, _historyRevision = 0;
    QTimer _searchAgain, _versionsLater, _peersLater, _minute;
    QStringList _addresses; // the machine's addresses, read once
};

} // namespace palvero::ui
