#pragma once
// What a component of the node may ask of the hub: the node's own state, the peer table, the
// reach policy, the histories, sending, telling the screens, and the few steps where one
// component needs another. Components hold this instead of the hub, so they see only these.

#include "base/json.h"
#include "node/peer_state.h"

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace palvero {

class ChatStore;
class Discovery;
class Identity;
class SecureChannel;
struct AppSettings;
struct CallEvent;
struct ChatItem;

// How one member's attempt at a group file went: it was asked for the file, the download ended
// (cancelled, or another attempt runs), the file cannot be received at all, or the next member
// should be asked.
enum class GroupFetch { asked, settled, gaveUp, tryNext };

class NodeContext {
public:
    // Room in the peer table (stored contacts, strangers and everyone heard of).
    static constexpr int kMaxPeers = 2000;

    // ---- The node's own state
    virtual const Identity &identity() const = 0;
    virtual ChatStore &store() = 0;
    virtual const AppSettings &settings() const = 0;
    virtual const QString &downloadDir() const = 0;
    virtual Discovery *discovery() const = 0;
    virtual bool stopped() const = 0;
    // The hub as a QObject: a detached step holds a QPointer to it to learn whether the node is gone.
    virtual QObject *lifetime() = 0;
    virtual std::optional<QString> ownAvatarHash() const = 0;

    // ---- Peers and channels
    virtual std::shared_ptr<PeerState> peer(const QString &id) const = 0;
    // In the order they entered the table.
    virtual std::vector<std::shared_ptr<PeerState>> peerTable() const = 0;
    virtual int peerCount() const = 0;
    // The peer's record, made when there is room; a verified name replaces a claimed one.
    virtual std::shared_ptr<PeerState> admitPeer(const QString &id, const std::optional<QString> &name = std::nullopt,
                                                 bool verified = false, bool viaRelay = false) = 0;
    // An open channel to the peer, connecting when there is none; null when none opened.
    virtual QCoro::Task<std::shared_ptr<SecureChannel>> ensureConnected(QString id) = 0;
    // Makes a handshaken channel the peer's and starts reading it; the one kept is returned.
    virtual std::shared_ptr<SecureChannel> registerChannel(std::shared_ptr<SecureChannel> channel) = 0;

    // ---- Who may reach the user
    virtual bool isBlocked(const QString &id) const = 0;
    virtual bool isStranger(const QString &id) const = 0;
    virtual bool canContact(const QString &id) const = 0;
    virtual bool mayReachMe(const QString &id) const = 0;
    virtual bool mayReachMeOver(const PeerState &peer, const std::shared_ptr<SecureChannel> &channel) const = 0;
    virtual void keepAsContact(const QString &id) = 0;
    // The peer did something the user sees: it is kept, though it stays a stranger.
    virtual void noteActivity(const QString &id) = 0;
    virtual QString memberName(const QString &conversationId, const QString &id) const = 0;
    virtual QString memberName(const QString &id) const = 0;

    // ---- Histories
    virtual ChatItem *findItem(const QString &conversationId, const QString &itemId) = 0;
    virtual void addItem(ChatItem item) = 0;
    // Adds an incoming item, counting it as unread and telling the screens when `reaches`.
    virtual void receiveItem(ChatItem item, bool reaches) = 0;
    // Adds an incoming text (callers make sure its id is new).
    virtual void receiveText(const QString &from, const QString &id, qint64 ts, const QString &text, bool reaches) = 0;
    // An item changed in place: it goes to disk and to the screens.
    virtual void itemChanged(const ChatItem &item) = 0;
    virtual void markRecalled(const QString &conversationId, const QString &itemId) = 0;
    // When a peer says it sent something: its clock, but never later than now; now when it
    // gave none.
    virtual qint64 senderTime(std::optional<qint64> ts) const = 0;
    virtual QCoro::Task<void> deleteConversation(QString id) = 0;

    // ---- Sending
    // Connects and sends once; nothing happens when no channel opens or the send fails.
    virtual QCoro::Task<void> trySend(QString peerId, Json message) = 0;
    // Connects and runs `send`; when `stillPending` says it did not go through on a direct
    // connection, closes that one and tries once more on a fresh one. False when no channel opened.
    virtual QCoro::Task<bool> sendWithOneRetry(QString conversationId,
                                               std::function<QCoro::Task<void>(std::shared_ptr<SecureChannel>)> send,
                                               std::function<bool()> stillPending) = 0;
    // Sends `ack` once the item is on disk: the other side forgets the message on it.
    virtual QCoro::Task<void> ackWhenStored(std::shared_ptr<SecureChannel> channel, QString conversationId,
                                            QString itemId, Json ack) = 0;

    // ---- Telling the screens
    virtual void notifyScreens() = 0; // something node-wide the screens show has changed
    virtual void tellConversationChanged(const QString &id) = 0;
    // A transfer moved on (in memory only): the item is reported a few times a second at most.
    virtual void progressed(const QString &conversationId, const QString &itemId) = 0;
    virtual void tellRequestsChanged() = 0;
    virtual void tellCallEvent(const CallEvent &event) = 0;

    // ---- A group file's download: the group component knows who holds a copy, the file
    // component receives it.
    virtual bool isReceivingFile(const QString &fileId) const = 0;
    // The member on `channel` has no copy: its attempt ends without a word back.
    virtual void dropGroupFileFrom(const QString &fileId, const std::shared_ptr<SecureChannel> &channel) = 0;
    // Opens or resumes the file's partial copy and asks the member on `channel` for the rest;
    // `stillWanted` says whether the user has called it off meanwhile.
    virtual QCoro::Task<GroupFetch> fetchGroupFile(QString conversationId, QString itemId,
                                                   std::shared_ptr<SecureChannel> channel,
                                                   std::function<bool()> stillWanted) = 0;
    virtual void forgetGroupFileHolders(const QString &itemId) = 0;
    virtual void forgetGroupFileServing(const QString &peerId, const QString &fileId) = 0;
    virtual QCoro::Task<void> askNextGroupFileHolder(QString conversationId, QString itemId) = 0;

protected:
    ~NodeContext() = default;
};

} // namespace palvero
