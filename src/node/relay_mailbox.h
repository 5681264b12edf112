#pragma once
// Messages for peers that are away: the sender seals its pending texts and leaves them with up to
// three connected peers; every node holds such messages for others and hands them over when the
// recipient connects. The sender's own copy stays pending and is still delivered directly.

#include "base/json.h"

#include <QSet>
#include <QString>
#include <array>
#include <QCoro/QCoroTask>
#include <memory>

namespace palvero {

class NodeContext;
class ChatStore;
class SecureChannel;
struct PeerState;

class RelayMailbox {
public:
    static constexpr int kHolders = 3;
    static constexpr int kMaxRecipients = 200;
    static constexpr int kMaxEntries = 200;
    static constexpr qint64 kMaxAgeMs = 7LL * 24 * 3600 * 1000;
    static constexpr qint64 kMaxAheadMs = 24LL * 3600 * 1000;
    static constexpr qint64 kDefaultBudgetBytes = 64LL << 20;

    // What a holder keeps in all is `budget`; within it each sender and each address has a share,
    // smaller for people the user never talked with, so that neither thousands of throwaway
    // identities from one address nor one identity from many addresses can take it all.
    struct Shares {
        qint64 budget;
        qint64 live;           // entries held; the rest is room for removed lines not yet rewritten
        qint64 strangers;      // all strangers' entries together
        qint64 strangerSender, strangerSource;
        qint64 knownSender, knownSource;
        qint64 unwritten;      // waiting for the disk
        static Shares of(qint64 budget);
    };

    explicit RelayMailbox(NodeContext &node, qint64 budgetBytes = kDefaultBudgetBytes);
    const Shares &shares() const { return _shares; }

    static constexpr std::array kMessageTypes {"relay-put", "relay-ok", "relay-deliver", "relay-ack"};

    // Sender side: seal the recipient's pending texts for the first connected peers.
    QCoro::Task<void> _relayPendingTo(QString recipient);
    // Holder side: hand over what is held for `peer`; it stays until the peer acknowledges it.
    QCoro::Task<void> _deliverQueuedTo(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel);
    QCoro::Task<void> _onRelayMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                      QString type, Json message);
    // Recipient side.
    QCoro::Task<void> _acceptSealed(std::shared_ptr<SecureChannel> channel, Json sealed);
    void _pruneRelayQueues();

private:
    QCoro::Task<void> _hold(std::shared_ptr<SecureChannel> channel, Json sealed);
    // Makes room for an entry of `size` bytes from `from` at `source` for recipient `to`, or says no.
    bool _admit(const QString &to, const QString &from, const QString &source, bool stranger, qint64 size);
    bool _evictStrangersFor(qint64 size);
    static QCoro::Task<void> _flushNow(ChatStore &store, std::shared_ptr<bool> flushing);

    NodeContext &_node;
    Shares _shares;
    std::shared_ptr<bool> _flushing = std::make_shared<bool>(false);
    QSet<QString> _relayed; // "<message id>@<holder id>" already handed over in this run
};

} // namespace palvero
