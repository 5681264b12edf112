#pragma once
// Messages for peers that are away: the sender seals its pending texts and leaves them with up to
// three connected peers; every node holds such messages for others and hands them over when the
// recipient connects. The sender's own copy stays pending and is still delivered directly.

#include "base/json.h"

#include <QSet>
#include <QString>
#include <QCoro/QCoroTask>
#include <memory>

namespace palvero {

class ChatNode;
class SecureChannel;
struct PeerState;

class RelayMailbox {
public:
    static constexpr int kHolders = 3;
    static constexpr int kMaxRecipients = 200;
    static constexpr int kMaxEntries = 200;
    static constexpr qint64 kMaxAgeMs = 7LL * 24 * 3600 * 1000;
    static constexpr qint64 kMaxAheadMs = 24LL * 3600 * 1000;

    explicit RelayMailbox(ChatNode &node);

    static bool handles(const QString &type);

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

    ChatNode &_node;
    QSet<QString> _relayed; // "<message id>@<holder id>" already handed over in this run
};

} // namespace palvero
