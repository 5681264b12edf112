#pragma once
// The hub of a running node: the peer table, the channels, presence, messaging, the reach
// policy and the conversation list, in the chat_node_*.cpp units; larger concerns are components.

#include "base/async.h"
#include "base/ordered_map.h"
#include "crypto/identity.h"
#include "wire/secure_channel.h"
#include "wire/transport.h"
#include "discovery/announcement.h"
#include "discovery/discovery.h"
#include "store/models.h"
#include "store/media.h"
#include "store/search.h"
#include "store/settings.h"
#include "store/store.h"
#include "node/avatars.h"
#include "node/bridge_link.h"
#include "node/call_signalling.h"
#include "node/file_transfers.h"
#include "node/group_chat.h"
#include "node/relay_mailbox.h"

#include <QHash>
#include <QSet>
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <deque>
#include <list>
#include <memory>
#include <optional>

namespace palvero {

struct PeerState {
    std::shared_ptr<Contact> contact; // the store's own object when the peer is a stored contact
    std::optional<QHostAddress> address;
    std::optional<quint16> port;
    std::optional<qint64> lastAnnounced;
    // Heard on the LAN since it entered the table: once a second at most, so a flood that sends
    // each made-up id twice at once does not pass for a running node.
    int announcements = 0;
    qint64 announcementCountedAt = 0;
    QSet<QString> pacedAnswers; // groups whose list this peer is being answered, within its budget
    std::shared_ptr<SecureChannel> channel;
    // The channel that lost to `channel` (two opened at once, or a reconnect): still read for a
    // moment, so that what the peer had sent on it before it learnt of the other is not lost.
    std::shared_ptr<SecureChannel> retiring;
    std::optional<Shared<std::shared_ptr<SecureChannel>>> connecting;
    std::optional<qint64> lastAttempt;
    bool onBridge = false;
    QString version;
    std::optional<qint64> nextGroupSync;
    bool knowsDigest = false;
    int digestsUnanswered = 0;
    int tokens = 600;
    qint64 tokensAt = 0;
    // Answers this node asked the peer for (the acks of texts it sent, the posts a sync of its
    // lacks), which its budget does not pay for; bounded, so a long absence is paid in part.
    static constexpr int kMaxAskedPosts = 5000;
    static constexpr int kMaxAskedAcks = 5000;
    int askedPosts = 0;
    int askedAcks = 0;
    void askPosts(int n) { askedPosts = std::min(askedPosts + n, kMaxAskedPosts); }
    void askAck() { askedAcks = std::min(askedAcks + 1, kMaxAskedAcks); }
    // What this node sends stays within the budget the peer keeps for it (below), so a long outbox
    // is paced here instead of dropped there: 500 at once, then 8 a second, which leaves room for
    // everything else. Takes a token when there is one (0), else says how long until there is.
    static constexpr double kSendBurst = 500;
    static constexpr double kSendPerSecond = 8;
    double sendTokens = kSendBurst;
    qint64 sendTokensAt = 0;
    qint64 takeSendToken(qint64 now);
    // One outbox flush at a time; a flush asked for meanwhile runs again after it.
    bool flushing = false;
    bool flushAgain = false;
    // What the screens were last told of this peer, so that only a peer that changed is reported.
    struct Shown {
        bool online = false, connected = false, relayed = false, remoteOnly = false;
        QString name, version;
        qint64 seen = 0;
        bool operator==(const Shown &) const = default;
    };
    std::optional<Shown> shown;

    const QString &id() const { return contact->id; }
    bool connected() const { return channel && !channel->closed(); }
    // Closes its channel and the one still being read out, if any.
    void disconnect() const
    {
        if (retiring) retiring->close();
        if (channel) channel->close();
    }
    bool online(qint64 now) const { return connected() || onBridge || (lastAnnounced && now - *lastAnnounced < 8000); }
    bool remoteOnly() const { return !connected() && onBridge && !lastAnnounced; }
    // The control-message budget: 600 tokens, refilled at 10 a second.
    bool spend(qint64 now);
};

struct Conversation {
    QString id;
    std::shared_ptr<PeerState> peer;
    std::optional<Group> group;
    std::optional<ChatItem> last;
    int unread = 0;
    QString title() const { return group ? group->name : peer->contact->name; }
    bool online = false;
};

// The hub: it owns the identity, the store, the peer table, the channels, presence and the
// dispatcher, and keeps every public operation. Larger concerns are components (below) that hold
// their own state; the node forwards its operations and their messages to them.
class ChatNode : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress listenAddress = QHostAddress::AnyIPv4;
        quint16 listenPort = 0;
        bool discovery = true;
        DiscoveryOptions discoveryOptions;
        int tickMs = 2000;
        int throttleMs = 150;
        qint64 relayBudgetBytes = 64LL << 20; // sealed messages held for others, on disk
    };
    static constexpr int kMaxPeers = 2000;
    // Strangers kept in the table although they did nothing the user sees; older ones are forgotten.
    static constexpr int kMaxIdleStrangers = 500;
    static constexpr qint64 kOutboxAgeMs = 7LL * 24 * 3600 * 1000;
    static constexpr int kMaxText = 8192;
    static constexpr int kMaxHandshakes = 32;
    static constexpr int kMaxHandshakesPerAddress = 4;
    // An honest peer sends its hello at once; a connection silent this long holds a place for nothing.
    static constexpr int kFirstBytesMs = 2000;
    // A handshake place younger than this is not given to a newcomer while older ones exist.
    static constexpr int kFreshPlaceMs = 250;
    // Open channels to people who are not stored contacts.
    static constexpr int kMaxStrangerChannels = 64;
    // How long a channel that lost to another one of the same peer is still read.
    static constexpr int kRetireMs = 3000;
    // Connections that announcements alone may cause.
    static constexpr int kMaxAutoConnectsInFlight = 8;
    static constexpr int kMaxAutoConnectsPerAddress = 2;
    static constexpr int kAutoConnectsPerSecond = 4;
    // New ids one address may bring into the peer table by announcing them, a minute.
    static constexpr int kNewIdsPerAddress = 16;
    static constexpr int kLoggedStrangerConnections = 20;

    ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
             std::shared_ptr<ChatStore> store, Options options);
    ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
             std::shared_ptr<ChatStore> store);
    ~ChatNode() override;

    // ---- Life and the node's own state
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    bool stopped() const { return _stopped; }
    quint16 port() const { return _port; }
    bool heardOwnAnnouncements() const { return _discovery && _discovery->heardOwnAnnouncements(); }
    std::optional<QString> storageError() const { return _store->storageError(); }
    QCoro::Task<void> refreshNetwork();
    void rename(const QString &name);
    const Identity &identity() const { return _identity; }
    AppSettings &settings() { return _settings; }
    const AppSettings &settings() const { return _settings; }
    ChatStore &store() { return *_store; }
    const ChatStore &store() const { return *_store; }
    Discovery *discovery() const { return _discovery.get(); }
    const QString &downloadDir() const { return _downloadDir; }

    // ---- Peers
    std::shared_ptr<PeerState> peer(const QString &id) const;
    QList<std::shared_ptr<PeerState>> peers() const;
    int peerCount() const { return int(_peers.size()); }
    int handshakesInProgress() const { return int(_handshakes.size()); }

    // ---- Internet bridge
    QCoro::Task<void> _startBridge() { return _bridge->_startBridge(); }
    QCoro::Task<void> _stopBridge() { return _bridge->_stopBridge(); }
    QString bridgeWhere() const { return _bridge->bridgeWhere(); }
    BridgeClient *bridgeClient() const { return _bridge->client(); }
    BridgeLink &bridge() { return *_bridge; }
    // Versions that online peers announce, with how many run each; most machines first.
    QList<QPair<QString, int>> versionsAround() const;
    // The newest of those when it is newer than this program.
    std::optional<QString> newerVersionAround() const;

    // ---- Messages
    QCoro::Task<ChatItem> sendText(QString conversationId, QString text);
    QCoro::Task<void> retry(QString conversationId, QString itemId);
    QCoro::Task<void> recall(QString conversationId, QString itemId);
    bool canRecall(const ChatItem &item) const;
    QCoro::Task<void> deleteLocally(QString conversationId, QString itemId);
    // Where an item stands in its conversation (-1 when it is not there), and putting a locally
    // deleted item back there ("Hoàn tác"): nothing new, nothing sent.
    qsizetype positionOf(const QString &conversationId, const QString &itemId) const;
    void restoreLocally(const ChatItem &item, qsizetype position);
    QList<ChatItem> messages(const QString &conversationId) const;
    // The newest `count` of those, oldest first, and how many there are in all; for views that
    // show a window of a long history without copying all of it.
    QList<ChatItem> newestMessages(const QString &conversationId, int count, int *total) const;

    // ---- Reach policy, contacts and blocking
    bool isBlocked(const QString &id) const;
    bool mayReachMe(const QString &id) const;
    bool isKnown(const QString &id) const;
    bool isStranger(const QString &id) const;
    bool canContact(const QString &id) const;
    void addContact(const QString &id, const QString &name);
    QCoro::Task<void> block(QString id);
    QCoro::Task<void> unblock(QString id);
    QCoro::Task<std::shared_ptr<PeerState>> connectTo(QString host, quint16 port);
    QCoro::Task<void> applySettings(AppSettings settings);

    // ---- Conversations
    QList<Conversation> conversations() const;
    // One of those, or nothing when the list leaves it out.
    std::optional<Conversation> conversation(const QString &id) const;
    // The list's order: pinned first, then newest, online, by title.
    struct ListPlace {
        bool pinned = false;
        qint64 ts = 0; // of the last item shown
        bool online = false;
        QString title, id;
    };
    static bool listedBefore(const ListPlace &a, const ListPlace &b);
    bool conversationBefore(const Conversation &a, const Conversation &b) const;
    int unread(const QString &id) const { return _unread.value(id, 0); }
    int totalUnread() const;
    void markRead(const QString &id);
    void markUnread(const QString &id);
    bool isPinned(const QString &id) const { return _settings.pinned.contains(id); }
    bool isMuted(const QString &id) const { return _settings.muted.contains(id); }
    bool isHidden(const QString &id) const { return _settings.hidden.contains(id); }
    QCoro::Task<void> setPinned(QString id, bool on);
    QCoro::Task<void> setMuted(QString id, bool on);
    QCoro::Task<void> setHidden(QString id, bool on);
    QCoro::Task<void> deleteConversation(QString id);
    QList<SearchHit> search(const QString &query) const { return searchStore(*_store, query); }
    // What was shared in the conversation, newest first.
    QList<MediaEntry> media(const QString &conversationId, MediaKind kind) const;
    // Writes the history as text to `file` (replacing it whole) and returns the file.
    QCoro::Task<QString> exportConversation(QString conversationId, QString file);
    // A member's name as this node knows it: own name, group member name, contact name, fingerprint.
    QString memberName(const QString &conversationId, const QString &id) const;

    // ---- Files (component: FileTransfers)
    // Fails (and adds nothing) when the file cannot be read.
    QCoro::Task<ChatItem> sendFile(QString conversationId, QString file) { return _files->sendFile(std::move(conversationId), std::move(file)); }
    QCoro::Task<void> acceptFile(QString conversationId, QString itemId) { return _files->acceptFile(std::move(conversationId), std::move(itemId)); }
    QCoro::Task<void> declineFile(QString conversationId, QString itemId) { return _files->declineFile(std::move(conversationId), std::move(itemId)); }
    QCoro::Task<void> cancelTransfer(QString conversationId, QString itemId) { return _files->cancelTransfer(std::move(conversationId), std::move(itemId)); }
    FileTransfers &_fileTransfers() { return *_files; }

    // ---- Groups (component: GroupChat)
    Group createGroup(const QString &name, const QStringList &ids) { return _groups->createGroup(name, ids); }
    void addGroupMembers(const QString &groupId, const QStringList &ids) { _groups->addGroupMembers(groupId, ids); }
    void removeGroupMember(const QString &groupId, const QString &peerId) { _groups->removeGroupMember(groupId, peerId); }
    void renameGroup(const QString &groupId, const QString &name) { _groups->renameGroup(groupId, name); }
    void leaveGroup(const QString &groupId) { _groups->leaveGroup(groupId); }
    std::optional<ChatItem> sendGroupText(const QString &groupId, const QString &text) { return _groups->sendGroupText(groupId, text); }
    QCoro::Task<std::optional<ChatItem>> sendGroupFile(QString groupId, QString file) { return _groups->sendGroupFile(std::move(groupId), std::move(file)); }
    QCoro::Task<void> downloadGroupFile(QString groupId, QString itemId) { return _groups->downloadGroupFile(std::move(groupId), std::move(itemId)); }
    QList<Group> groups() const { return _groups->groups(); }
    std::optional<Group> group(const QString &groupId) const { return _groups->group(groupId); }
    bool isActiveGroup(const Group &group) const { return _groups->isActiveGroup(group); }
    // Own name, else the contact's name, else the fingerprint.
    QString memberName(const QString &id) const;
    GroupChat &_groupChat() { return *_groups; }

    // ---- Calls (component: CallSignalling)
    QCoro::Task<std::shared_ptr<CallSession>> startCall(QString peerId, CallMedia media) { return _calls->startCall(std::move(peerId), media); }
    void acceptCall() { _calls->acceptCall(); }
    void endCall(CallEndReason reason = CallEndReason::hangUp) { _calls->endCall(reason); }
    QCoro::Task<void> sendCallSignal(Json message) { return _calls->sendCallSignal(std::move(message)); }
    void sendCallState(bool cameraOn, bool micOn) { _calls->sendCallState(cameraOn, micOn); }
    void markCallConnected() { _calls->markCallConnected(); }
    // The one current call, or nothing; an ended call stops being current.
    std::shared_ptr<CallSession> currentCall() const { return _calls->currentCall(); }
    CallSignalling &_callSignalling() { return *_calls; }

    // ---- Avatars (component: Avatars)
    static constexpr qint64 kMaxAvatarBytes = Avatars::kMaxAvatarBytes;
    static constexpr int kMaxAvatarBase64 = Avatars::kMaxAvatarBase64;
    static QString avatarHashOf(QByteArrayView bytes) { return Avatars::avatarHashOf(bytes); }
    // Sets (or with nothing, removes) the own picture; a picture over 512 KiB changes nothing.
    QCoro::Task<void> setAvatar(std::optional<QByteArray> png);
    std::optional<QString> avatarFor(const QString &id) const;
    const std::optional<QString> &avatarHash() const;

    // ---- Internal steps that tests, fuzzers and benchmarks drive directly
    std::shared_ptr<PeerState> _peer(const QString &id, const std::optional<QString> &name = std::nullopt,
                                     bool verified = false, bool viaRelay = false);
    QCoro::Task<std::shared_ptr<SecureChannel>> _ensureConnected(QString id);
    std::shared_ptr<SecureChannel> _register(std::shared_ptr<SecureChannel> channel);
    QCoro::Task<void> _handleMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                     ChannelMessage message);
    void _onTick();
    void _checkConnections();
    void _onAnnouncement(const Announcement &a);
    bool _announcementAllowed(const QString &address);
    ChatItem *_find(const QString &conversationId, const QString &itemId);
    QCoro::Task<void> _relayPendingTo(QString recipient) { return _relay->_relayPendingTo(std::move(recipient)); }
    void _pruneRelayQueues() { _relay->_pruneRelayQueues(); }

    // ---- For components
    bool isStopped() const { return _stopped; }
    std::optional<QString> ownAvatarHash() const;
    void _notify(); // something node-wide the screens show has changed
    // A peer's presence or record may have changed: the changed ones are reported soon, together.
    void _peersMayHaveChanged();
    void _conversationChanged(const QString &id) { Q_EMIT conversationChanged(id); }
    // A transfer moved on (in memory only): the item is reported a few times a second at most.
    void _progressed(const QString &conversationId, const QString &itemId);
    // The peers in the order they entered the table (`peers()` is sorted for the screens).
    std::vector<std::shared_ptr<PeerState>> peerTable() const;
    // Adds an incoming text (callers make sure its id is new); counts it as unread and tells the
    // screens when the sender `reaches` the user.
    void _receiveText(const QString &from, const QString &id, qint64 ts, const QString &text, bool reaches);
    // Connects and runs `send`; when `stillPending` says it did not go through on a direct
    // connection, closes that one and tries once more on a fresh one. False when no channel opened.
    QCoro::Task<bool> _sendWithOneRetry(QString conversationId,
                                        std::function<QCoro::Task<void>(std::shared_ptr<SecureChannel>)> send,
                                        std::function<bool()> stillPending);
    // Sends `ack` once the item is on disk: the other side forgets the message on it.
    QCoro::Task<void> _ackWhenStored(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId,
                                     Json ack);
    qint64 _parseTs(const Json &value) const;
    void _addItem(ChatItem item);
    // Adds an incoming item, counting it as unread and telling the screens when `reaches`.
    void _receiveItem(ChatItem item, bool reaches);
    void _changed(const ChatItem &item);
    void _markRecalled(const QString &conversationId, const QString &itemId);
    QCoro::Task<void> _trySend(QString peerId, Json message);
    bool _mayReachMeOver(const PeerState &peer, const std::shared_ptr<SecureChannel> &channel) const;
    void _keepAsContact(const QString &id);
    // The peer did something the user sees (an item, a ringing call, a group the user is in):
    // it is kept, also across restarts, though it stays a stranger until the user talks with it.
    void _noteActivity(const QString &id);

Q_SIGNALS:
    // Node-wide state: settings, the bridge, the own profile, storage errors. Items come from the
    // store's signals, peers and conversations from the two below.
    void changes();
    // A peer entered or left the table, or its presence, name or version changed.
    void peerChanged(const QString &id);
    // A conversation's unread count, flags or group record changed, or it was deleted.
    void conversationChanged(const QString &id);
    // Groups from strangers waiting for an answer came or went.
    void requestsChanged();
    void incoming(const palvero::ChatItem &item);
    void callEvents(const palvero::CallEvent &event);

private:
    // ---- Connections
    // An incoming connection still in its handshake, holding one of the limited places.
    struct IncomingHandshake {
        std::weak_ptr<SocketTransport> transport;
        QString remote;
        qint64 since = 0;
        bool holdsPlace = true;
    };
    void _onIncomingSocket(int fd);
    QCoro::Task<void> _acceptIncoming(std::shared_ptr<SocketTransport> transport, std::shared_ptr<IncomingHandshake> place);
    std::shared_ptr<IncomingHandshake> _handshakeToDrop(const QString &address) const;
    void _releasePlace(const std::shared_ptr<IncomingHandshake> &place);
    void _logRefusal(const QString &address);
    void _logConnection(const PeerState &peer, const QString &route);
    QCoro::Task<std::shared_ptr<SecureChannel>> _attempt(std::shared_ptr<PeerState> peer);
    QCoro::Task<void> _listen(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel);
    QCoro::Task<void> _afterConnect(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel);
    void _onChannelClosed(const std::shared_ptr<PeerState> &peer, const std::shared_ptr<SecureChannel> &channel);
    // Stops using a channel that lost to another of the same peer, reads it out for a moment,
    // then closes it; one at a time per peer, so churning channels cannot pile up.
    void _retire(const std::shared_ptr<PeerState> &peer, std::shared_ptr<SecureChannel> channel, bool listen);
    QString _claimableName(const QString &id, const std::optional<QString> &name) const;
    void _forgetIdleStrangers(int looks = 8);
    void _makeRoomForNewcomer();
    void _boundStrangerChannels(const QString &id);
    bool _inAnyGroup(const QString &id) const;

    // ---- Presence
    void _maybeAutoConnect(const std::shared_ptr<PeerState> &peer);
    // Attempts started by announcements: in flight and a token bucket, one budget for peers heard
    // announcing again (as a running node does), another for ids heard once.
    struct ConnectBudget {
        int inFlight = 0;
        int tokens = kAutoConnectsPerSecond;
        qint64 tokensAt = 0;
        bool take(qint64 now);
    };
    QCoro::Task<void> _autoConnect(QString id, QString target, ConnectBudget *budget);
    bool _answerAllowed(const QString &address);
    bool _newIdAllowed(const QString &address);

    // ---- Messages and the outbox
    QCoro::Task<void> _onMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                 ChannelMessage message);
    QCoro::Task<void> _sendTextItem(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId, bool spend = true);
    QCoro::Task<void> _flushOutbox(QString peerId, std::shared_ptr<SecureChannel> channel);
    bool _needsSending(const ChatItem &item) const;
    bool _hasOutbox(const QString &peerId) const;
    void _emitIncoming(const ChatItem &item);

    // ---- Reach
    bool _policyAllows(const QString &id) const;
    bool _isLocalPeer(const PeerState &peer, const std::shared_ptr<SecureChannel> &channel = nullptr) const;
    void _unremove(const QString &id);
    QCoro::Task<void> _stopBlockedPeer(QString id);
    QCoro::Task<void> _setFlag(QStringList AppSettings::*list, QString id, bool on);

    // ---- Guarded steps
    void _guard(const QString &label, const std::function<void()> &step);
    QCoro::Task<void> _guardAsync(QString label, std::function<QCoro::Task<void>()> step);

    // ---- State of the hub
    QString _downloadDir;
    Identity _identity;
    QString _identityFile;
    AppSettings _settings;
    std::shared_ptr<ChatStore> _store;
    Options _options;
    OrderedMap<std::shared_ptr<PeerState>> _peers;
    std::deque<QString> _strangerOrder;                          // peers not stored, oldest first
    std::deque<QString> _heardOnce;                              // unverified newcomers, oldest first
    std::list<QString> _strangerChannels;                        // ids of strangers with a channel, oldest first
    mutable QHash<QString, QPair<QString, QString>> _foldedNames; // contact id → its name and folded form
    QHash<QString, int> _unread;
    // The counts go to disk with the store, so a restart keeps them.
    void _keepUnread()
    {
        _store->unread = _unread;
        _store->markUnreadDirty();
    }
    std::unique_ptr<TcpListener> _listener;
    quint16 _port = 0;
    std::unique_ptr<Discovery> _discovery;
    void _reportPeers();
    bool _fillConversation(Conversation &c) const;
    QTimer _tick, _throttle, _progressTimer;
    QSet<QPair<QString, QString>> _progressing;
    QSet<QString> _reportedPeers;
    qint64 _tickCount = 0;
    bool _stopped = false, _started = false;
    Shared<> _stopDone; // completes when the first stop has finished
    struct Rate {
        int count = 0;
        qint64 since = 0;
    };
    QHash<QString, Rate> _announcementRates;
    std::list<std::shared_ptr<IncomingHandshake>> _handshakes; // in arrival order
    QHash<QString, int> _handshakingFrom;                       // how many of them per remote address
    QHash<QString, Rate> _refusals;                             // per address, for a bounded log
    Rate _strangerConnections;                                  // strangers' connections logged this minute
    ConnectBudget _autoConnects, _heardAgainConnects;
    QHash<QString, int> _autoConnectingTo; // attempts in flight per target address
    QHash<QString, qint64> _answers;                            // address → when it was last answered
    QHash<QString, Rate> _newIdRates;                           // new ids announced per address

    // ---- Components
    std::unique_ptr<Avatars> _avatars;
    std::unique_ptr<RelayMailbox> _relay;
    std::unique_ptr<FileTransfers> _files;
    std::unique_ptr<GroupChat> _groups;
    std::unique_ptr<BridgeLink> _bridge;
    std::unique_ptr<CallSignalling> _calls;
};

} // namespace palvero
