#pragma once
// The hub of a running node: the peer table, the channels, presence, messaging, the reach
// policy and the conversation list, in the chat_node_*.cpp units; larger concerns are components.

#include "base/async.h"
#include "base/ordered_map.h"
#include "crypto/identity.h"
#include "discovery/discovery_options.h"
#include "node/call_session.h"
#include "node/node_context.h"
#include "node/peer_state.h"
#include "store/groups.h"
#include "store/media.h"
#include "store/models.h"
#include "store/search.h"
#include "store/settings.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <deque>
#include <list>
#include <memory>
#include <optional>

namespace palvero {

class Avatars;
class BridgeClient;
class BridgeLink;
class CallSignalling;
class ChatStore;
class Discovery;
class FileTransfers;
class GroupChat;
class NodeTestAccess;
class RelayMailbox;
class SocketTransport;
class TcpListener;
struct Announcement;
struct ChannelMessage;

// The hub: it owns the identity, the store, the peer table, the channels, presence and the
// dispatcher, and keeps every public operation. Larger concerns are components that hold their
// own state and reach the hub only through `NodeContext`; the node forwards its operations and
// their messages to them.
class ChatNode final : public QObject, private NodeContext {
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
    static constexpr int kMaxPeers = NodeContext::kMaxPeers;
    // Strangers kept in the table although they did nothing the user sees; older ones are forgotten.
    static constexpr int kMaxIdleStrangers = 500;
    static constexpr qint64 kOutboxAgeMs = 7LL * 24 * 3600 * 1000;
    static constexpr int kMaxText = kMaxTextLength;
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
    // The window of the per-address rates above (announcements, new ids, refusals logged).
    static constexpr qint64 kRateWindowMs = 60000;
    // Failed attempts to reach contacts logged a minute, for all of them together.
    static constexpr int kLoggedAttemptFailures = 20;

    ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
             std::shared_ptr<ChatStore> store, Options options);
    ChatNode(QString downloadDir, Identity identity, QString identityFile, AppSettings settings,
             std::shared_ptr<ChatStore> store);
    ~ChatNode() override;

    // ---- Life and the node's own state
    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    bool stopped() const override { return _stopped; }
    quint16 port() const { return _port; }
    bool heardOwnAnnouncements() const;
    std::optional<QString> storageError() const;
    QCoro::Task<void> refreshNetwork();
    void rename(const QString &name);
    const Identity &identity() const override { return _identity; }
    AppSettings &settings() { return _settings; }
    const AppSettings &settings() const override { return _settings; }
    ChatStore &store() override { return *_store; }
    const ChatStore &store() const { return *_store; }
    Discovery *discovery() const override { return _discovery.get(); }
    const QString &downloadDir() const override { return _downloadDir; }

    // ---- Peers
    std::shared_ptr<PeerState> peer(const QString &id) const override;
    QList<std::shared_ptr<PeerState>> peers() const;
    // The peers in the order they entered the table (`peers()` is sorted for the screens).
    std::vector<std::shared_ptr<PeerState>> peerTable() const override;
    int peerCount() const override { return int(_peers.size()); }
    int handshakesInProgress() const { return int(_handshakes.size()); }

    // ---- Internet bridge
    QString bridgeWhere() const;
    BridgeClient *bridgeClient() const;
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
    bool isBlocked(const QString &id) const override;
    bool mayReachMe(const QString &id) const override;
    bool isKnown(const QString &id) const;
    bool isStranger(const QString &id) const override;
    bool canContact(const QString &id) const override;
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
    QCoro::Task<void> deleteConversation(QString id) override;
    QList<SearchHit> search(const QString &query) const { return searchStore(*_store, query); }
    // What was shared in the conversation, newest first.
    QList<MediaEntry> media(const QString &conversationId, MediaKind kind) const;
    // Writes the history as text to `file` (replacing it whole) and returns the file.
    QCoro::Task<QString> exportConversation(QString conversationId, QString file);
    // A member's name as this node knows it: own name, group member name, contact name, fingerprint.
    QString memberName(const QString &conversationId, const QString &id) const override;

    // ---- Files
    // Fails (and adds nothing) when the file cannot be read.
    QCoro::Task<ChatItem> sendFile(QString conversationId, QString file);
    QCoro::Task<void> acceptFile(QString conversationId, QString itemId);
    QCoro::Task<void> declineFile(QString conversationId, QString itemId);
    QCoro::Task<void> cancelTransfer(QString conversationId, QString itemId);

    // ---- Groups
    Group createGroup(const QString &name, const QStringList &ids);
    void addGroupMembers(const QString &groupId, const QStringList &ids);
    void removeGroupMember(const QString &groupId, const QString &peerId);
    void renameGroup(const QString &groupId, const QString &name);
    void leaveGroup(const QString &groupId);
    std::optional<ChatItem> sendGroupText(const QString &groupId, const QString &text);
    QCoro::Task<std::optional<ChatItem>> sendGroupFile(QString groupId, QString file);
    QCoro::Task<void> downloadGroupFile(QString groupId, QString itemId);
    QList<Group> groups() const;
    std::optional<Group> group(const QString &groupId) const;
    bool isActiveGroup(const Group &group) const;
    // Groups that strangers put the user in, waiting for an answer: newest first.
    QList<Group> groupRequests() const;
    std::optional<Group> groupRequest(const QString &groupId) const;
    // False when there is no such request or the user's groups are at their limit.
    bool acceptGroupRequest(const QString &groupId);
    void declineGroupRequest(const QString &groupId);
    void declineGroupRequestsFrom(const QString &peerId);
    // Own name, else the contact's name, else the fingerprint.
    QString memberName(const QString &id) const override;

    // ---- Calls
    QCoro::Task<std::shared_ptr<CallSession>> startCall(QString peerId, CallMedia media);
    void acceptCall();
    void endCall(CallEndReason reason = CallEndReason::hangUp);
    QCoro::Task<void> sendCallSignal(Json message);
    void sendCallState(bool cameraOn, bool micOn);
    void markCallConnected();
    // The one current call, or nothing; an ended call stops being current.
    std::shared_ptr<CallSession> currentCall() const;

    // ---- Avatars
    // Sets (or with nothing, removes) the own picture; a picture over 512 KiB changes nothing.
    QCoro::Task<void> setAvatar(std::optional<QByteArray> png);
    std::optional<QString> avatarFor(const QString &id) const;
    const std::optional<QString> &avatarHash() const;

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
    friend class NodeTestAccess;

    // ---- What the components ask of the hub (NodeContext)
    QObject *lifetime() override { return this; }
    NodeContext &_context() { return *this; }
    std::optional<QString> ownAvatarHash() const override;
    std::shared_ptr<PeerState> admitPeer(const QString &id, const std::optional<QString> &name = std::nullopt,
                                         bool verified = false, bool viaRelay = false) override;
    QCoro::Task<std::shared_ptr<SecureChannel>> ensureConnected(QString id) override;
    std::shared_ptr<SecureChannel> registerChannel(std::shared_ptr<SecureChannel> channel) override;
    bool mayReachMeOver(const PeerState &peer, const std::shared_ptr<SecureChannel> &channel) const override;
    void keepAsContact(const QString &id) override;
    void noteActivity(const QString &id) override;
    ChatItem *findItem(const QString &conversationId, const QString &itemId) override;
    void addItem(ChatItem item) override;
    void receiveItem(ChatItem item, bool reaches) override;
    void receiveText(const QString &from, const QString &id, qint64 ts, const QString &text, bool reaches) override;
    void itemChanged(const ChatItem &item) override;
    void markRecalled(const QString &conversationId, const QString &itemId) override;
    qint64 senderTime(std::optional<qint64> ts) const override;
    QCoro::Task<void> trySend(QString peerId, Json message) override;
    QCoro::Task<bool> sendWithOneRetry(QString conversationId,
                                       std::function<QCoro::Task<void>(std::shared_ptr<SecureChannel>)> send,
                                       std::function<bool()> stillPending) override;
    QCoro::Task<void> ackWhenStored(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId,
                                    Json ack) override;
    void notifyScreens() override;
    void tellConversationChanged(const QString &id) override { Q_EMIT conversationChanged(id); }
    void progressed(const QString &conversationId, const QString &itemId) override;
    void tellRequestsChanged() override { Q_EMIT requestsChanged(); }
    void tellCallEvent(const CallEvent &event) override { Q_EMIT callEvents(event); }
    bool isReceivingFile(const QString &fileId) const override;
    void dropGroupFileFrom(const QString &fileId, const std::shared_ptr<SecureChannel> &channel) override;
    QCoro::Task<GroupFetch> fetchGroupFile(QString conversationId, QString itemId, std::shared_ptr<SecureChannel> channel,
                                           std::function<bool()> stillWanted) override;
    void forgetGroupFileHolders(const QString &itemId) override;
    void forgetGroupFileServing(const QString &peerId, const QString &fileId) override;
    QCoro::Task<void> askNextGroupFileHolder(QString conversationId, QString itemId) override;

    // ---- Steps of the hub's own
    QCoro::Task<void> _handleMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                     ChannelMessage message);
    void _onTick();
    void _checkConnections();
    void _onAnnouncement(const Announcement &a);
    bool _announcementAllowed(const QString &address);
    // A peer's presence or record may have changed: the changed ones are reported soon, together.
    void _peersMayHaveChanged();

    // ---- The dispatcher: one handler per message type, the hub's own or its component's
    using Handler = std::function<QCoro::Task<void>(const std::shared_ptr<PeerState> &, const std::shared_ptr<SecureChannel> &,
                                                    const QString &type, const Json &message)>;
    QHash<QString, Handler> _handlers;
    void _buildDispatcher();
    QCoro::Task<void> _onText(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<void> _onReceipt(std::shared_ptr<PeerState> peer, Json message);
    QCoro::Task<void> _onRecall(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<void> _onRecallAck(std::shared_ptr<PeerState> peer, Json message);
    QCoro::Task<void> _onProfile(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel, Json message);
    QCoro::Task<void> _onPing(std::shared_ptr<SecureChannel> channel);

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
    void _logConnection(PeerState &peer, const QString &route);
    void _logAttemptFailure(PeerState &peer, const QString &route, const std::exception_ptr &error);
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
    void _keepUnread();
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
    Rate _attemptFailuresLogged;                                // contacts' failed attempts logged this minute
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
