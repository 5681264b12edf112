#pragma once
// What the hub keeps of each peer it knows, and a conversation as the list shows it.

#include "base/async.h"
#include "store/groups.h"
#include "store/models.h"
#include "wire/secure_channel.h"

#include <QHostAddress>
#include <QSet>
#include <QString>
#include <algorithm>
#include <memory>
#include <optional>

namespace palvero {

struct PeerState {
    static constexpr qint64 kDropsLogMs = 60000;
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
    QString lastAttemptProblem; // the last failed attempt's, as logged
    bool onBridge = false;
    QString version;
    std::optional<qint64> nextGroupSync;
    bool knowsDigest = false;
    int digestsUnanswered = 0;
    int tokens = 600;
    qint64 tokensAt = 0;
    qint64 dropsLoggedAt = -kDropsLogMs; // when dropping its control messages was last logged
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
    // Heard announcing within this long: on the LAN (four announcements missed and it is not).
    static constexpr qint64 kHeardMs = 8000;
    bool heardLately(qint64 now) const { return lastAnnounced && now - *lastAnnounced < kHeardMs; }
    bool online(qint64 now) const { return connected() || onBridge || heardLately(now); }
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

} // namespace palvero
