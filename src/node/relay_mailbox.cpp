#include "node/relay_mailbox.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "crypto/identity.h"
#include "crypto/sealed.h"
#include "node/node_context.h"
#include "store/settings.h"
#include "store/store.h"
#include "wire/relay_messages.h"

#include <nlohmann/json.hpp>

namespace palvero {

namespace {
// The keys a sealed message is made of. A holder keeps only these: anything else a peer adds
// would be stored and handed on for nothing.
constexpr const char *kSealedKeys[] = {"id", "to", "from", "fpub", "epk", "ct", "sig", "ts"};

Json sealedFields(const Json &sealed)
{
    Json kept = Json::object();
    for (const char *key : kSealedKeys) kept[key] = sealed.at(key);
    return kept;
}

} // namespace

RelayMailbox::Shares RelayMailbox::Shares::of(qint64 budget)
{
    Shares s;
    s.budget = budget;
    s.live = budget - budget / 8;
    s.strangers = budget / 2;
    s.strangerSender = budget / 64;
    s.strangerSource = budget / 16;
    s.knownSender = budget / 8;
    s.knownSource = budget / 4;
    s.unwritten = budget / 8;
    return s;
}

RelayMailbox::RelayMailbox(NodeContext &node, qint64 budgetBytes) : _node(node), _shares(Shares::of(budgetBytes))
{
    // Removed lines past this are rewritten away at the next flush, so the files stay within the budget.
    _node.store().relay.setDeadAllowance(budgetBytes / 16);
}

QCoro::Task<void> RelayMailbox::_relayPendingTo(QString recipient)
{
    const std::shared_ptr<PeerState> target = _node.peer(recipient);
    if (!target || target->connected() || !target->contact->mbox) co_return;
    const std::optional<QByteArray> mailbox = base64DecodeText(*target->contact->mbox);
    if (!mailbox || mailbox->size() != 32) co_return;

    const qint64 now = clock::nowMs();
    std::vector<ChatItem> pending;
    if (const ChatList *list = _node.store().chats.find(recipient))
        for (const ChatItem &i : *list)
            // Recall markers are instructions for a direct channel, not texts to leave with others.
            if (i.out && !i.file && !i.system && i.status == MessageStatus::pending && now - i.ts < kMaxAgeMs)
                pending.push_back(i);
    if (pending.empty()) co_return;

    std::vector<std::shared_ptr<PeerState>> holders;
    for (const auto &p : _node.peerTable()) {
        if (int(holders.size()) == kHolders) break;
        if (p->id() != recipient && p->connected()) holders.push_back(p);
    }
    if (holders.empty()) co_return;

    for (const ChatItem &item : pending) {
        const Json payload {{"id", item.id.toStdString()}, {"ts", item.ts}, {"text", item.text.value_or(QString()).toStdString()}};
        // A holder refuses a larger one without a word; the outbox keeps it for a direct channel.
        if (SealedMessage::ciphertextChars(payload) > SealedMessage::kMaxCiphertextChars) continue;
        for (const auto &holder : holders) {
            const QString key = item.id + QLatin1Char('@') + holder->id();
            if (_relayed.contains(key)) continue;
            _relayed.insert(key);
            const Json sealed = SealedMessage::seal(_node.identity(), item.id, payload, recipient, *mailbox);
            const std::shared_ptr<SecureChannel> channel = holder->channel;
            if (!channel || channel->closed()) {
                _relayed.remove(key);
                continue;
            }
            QCoro::Task<bool> sending = sendQuietly(channel, RelayEnvelope {sealed}.toJson(RelayEnvelope::kPut));
            if (!co_await sending) _relayed.remove(key); // offered again to the next holder
        }
    }
}

QCoro::Task<void> RelayMailbox::_deliverQueuedTo(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel)
{
    RelayStore &box = _node.store().relay;
    const QString to = peer->id();
    const std::vector<RelayEntry> *queue = box.find(to);
    if (!queue || queue->empty()) co_return;
    // Read from disk a batch at a time, so a full queue never sits in memory at once; acks that
    // arrive meanwhile make later batches skip what they dropped.
    constexpr qint64 kBatchBytes = 1 << 20;
    std::vector<std::vector<quint64>> batches(1);
    qint64 batchBytes = 0;
    for (const RelayEntry &e : *queue) {
        if (batchBytes + e.size > kBatchBytes && !batches.back().empty()) {
            batches.emplace_back();
            batchBytes = 0;
        }
        batches.back().push_back(e.seq);
        batchBytes += e.size;
    }
    for (std::vector<quint64> &batch : batches) {
        if (channel->closed()) co_return;
        QCoro::Task<std::vector<Json>> reading = box.read(to, std::move(batch));
        const std::vector<Json> entries = co_await reading;
        for (const Json &entry : entries) {
            if (channel->closed()) co_return;
            // Kept until acknowledged: what did not go is delivered on the next channel.
            QCoro::Task<bool> sending = sendQuietly(channel, RelayEnvelope {entry}.toJson(RelayEnvelope::kDeliver));
            if (!co_await sending) co_return;
        }
    }
}

QCoro::Task<void> RelayMailbox::_onRelayMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                                QString type, Json message)
{
    if (type == QLatin1String(RelayEnvelope::kPut) || type == QLatin1String(RelayEnvelope::kDeliver)) {
        const std::optional<RelayEnvelope> sealed = RelayEnvelope::fromJson(message);
        if (!sealed) co_return;
        const Json &env = sealed->env;
        if (jsonText(env, "to") == _node.identity().id()) {
            QCoro::Task<void> accepting = _acceptSealed(channel, env);
            co_await accepting;
        } else if (type == QLatin1String(RelayEnvelope::kPut)) {
            QCoro::Task<void> holding = _hold(channel, env);
            co_await holding;
        }
        // A delivered message is never passed on.
    } else if (type == QLatin1String(RelayReceipt::kAck)) {
        const std::optional<RelayReceipt> ack = RelayReceipt::fromJson(message);
        if (!ack) co_return;
        _node.store().relay.removeIf(peer->id(), [&](const RelayEntry &e) { return e.id == ack->id; });
    }
    // "relay-ok" asks nothing: the sender's item is marked delivered only by the recipient itself.
}

QCoro::Task<void> RelayMailbox::_hold(std::shared_ptr<SecureChannel> channel, Json sealed)
{
    if (!SealedMessage::isWellFormed(sealed)) co_return;
    // Pruning goes by this time, so one far ahead would be kept for ever.
    const qint64 ts = *jsonInt(sealed, "ts"), now = clock::nowMs();
    // Pruning goes by this time too: one already past it would be written only to be dropped.
    if (ts > now + kMaxAheadMs || now - ts > kMaxAgeMs) co_return;
    RelayStore &box = _node.store().relay;
    const QString to = *jsonText(sealed, "to"), from = *jsonText(sealed, "from"), id = *jsonText(sealed, "id");
    if (!box.holds(to, id, from)) {
        const Json kept = sealedFields(sealed);
        // Relayed channels all come from their bridge's address, and share its part.
        const QString source = channel->where();
        const bool stranger = _node.isStranger(from);
        QByteArray line = RelayStore::line(kept, source, stranger);
        if (!_admit(to, from, source, stranger, line.size())) co_return; // refused like a full holder: no reply
        box.add(to, kept, std::move(line), source, stranger);
        // Under a flood the disk is not left to the flush timer: memory holds only what is due.
        if (box.unwrittenBytes() > _shares.budget / 64 && !*_flushing) {
            *_flushing = true;
            _flushNow(_node.store(), _flushing);
        }
        // A colleague is not refused for a slow disk: its channel waits for the disk instead (its
        // next message is read only then), so what waits in memory stays bounded for all.
        if (!stranger && box.unwrittenBytes() > _shares.unwritten) {
            try {
                QCoro::Task<void> flushed = _node.store().flush();
                co_await flushed;
            } catch (...) {
                // The store retries and reports on its own.
            }
        }
    }
    try {
        QCoro::Task<void> reply = channel->sendJson(RelayReceipt {id}.toJson(RelayReceipt::kOk));
        co_await reply;
    } catch (...) {
        // The sender learns nothing from it anyway.
    }
}

bool RelayMailbox::_admit(const QString &to, const QString &from, const QString &source, bool stranger, qint64 size)
{
    RelayStore &box = _node.store().relay;
    const Shares &s = _shares;
    if (box.unreadable(to)) return false;
    if (stranger) {
        if (box.unwrittenBytes() + size > s.unwritten) return false; // the disk is behind
        if (box.bytesFrom(from) + size > s.strangerSender || box.bytesAt(source) + size > s.strangerSource
            || box.strangerBytes() + size > s.strangers)
            return false;
    } else if (box.bytesFrom(from) + size > s.knownSender || box.bytesAt(source) + size > s.knownSource) {
        return false;
    }

    // A place for the recipient: strangers may open at most half of them; for a colleague, a queue
    // that holds only strangers' entries gives way when they are all taken.
    const std::vector<RelayEntry> *queue = box.find(to);
    std::optional<QString> dropQueue;
    std::optional<quint64> dropEntry;
    qint64 freed = 0;
    if (!queue) {
        if (int(box.size()) >= kMaxRecipients) {
            if (stranger) return false;
            quint64 newest = std::numeric_limits<quint64>::max();
            for (const QString &other : box.keys()) {
                const std::vector<RelayEntry> &q = *box.find(other);
                if (std::all_of(q.begin(), q.end(), [](const RelayEntry &e) { return e.stranger; }) && q.back().seq < newest) {
                    newest = q.back().seq;
                    dropQueue = other;
                }
            }
            if (!dropQueue) return false;
            for (const RelayEntry &e : *box.find(*dropQueue)) freed += e.size;
        } else if (stranger && box.strangerOnlyQueues() >= kMaxRecipients / 2) {
            return false;
        }
    } else if (int(queue->size()) >= kMaxEntries) {
        // The oldest stranger's entry goes; a colleague's put pushes out a colleague's only where
        // there is none, a stranger's never.
        auto victim = std::find_if(queue->begin(), queue->end(), [](const RelayEntry &e) { return e.stranger; });
        if (victim == queue->end() && !stranger) victim = queue->begin();
        if (victim == queue->end()) return false;
        dropEntry = victim->seq;
        freed = victim->size;
    }

    // The budget: live entries within their part, removed lines not yet rewritten within the rest.
    const qint64 over = box.liveBytes() - freed + size - s.live;
    if (over > 0 && (stranger || box.strangerBytes() < over)) return false;
    const qint64 disk = stranger ? s.budget - s.budget / 16 : s.budget;
    if (box.liveBytes() + box.deadBytes() + size > disk) return false;

    if (dropQueue) box.remove(*dropQueue);
    if (dropEntry) box.removeIf(to, [&](const RelayEntry &e) { return e.seq == *dropEntry; });
    if (over > 0) _evictStrangersFor(size);
    return true;
}

QCoro::Task<void> RelayMailbox::_flushNow(ChatStore &store, std::shared_ptr<bool> flushing)
{
    try {
        QCoro::Task<void> flushed = store.flush();
        co_await flushed;
    } catch (...) {
        // The store retries and reports on its own.
    }
    *flushing = false;
}

bool RelayMailbox::_evictStrangersFor(qint64 size)
{
    // Oldest first, across all queues; colleagues' entries are never pushed out for this.
    RelayStore &box = _node.store().relay;
    while (box.liveBytes() + size > _shares.live) {
        std::optional<std::pair<QString, quint64>> oldest;
        for (const QString &to : box.keys()) {
            const std::vector<RelayEntry> &q = *box.find(to);
            const auto e = std::find_if(q.begin(), q.end(), [](const RelayEntry &x) { return x.stranger; });
            if (e != q.end() && (!oldest || e->seq < oldest->second)) oldest = std::pair {to, e->seq};
        }
        if (!oldest) return false;
        box.removeIf(oldest->first, [&](const RelayEntry &e) { return e.seq == oldest->second; });
    }
    return true;
}

QCoro::Task<void> RelayMailbox::_acceptSealed(std::shared_ptr<SecureChannel> channel, Json sealed)
{
    const std::optional<SealedMessage> opened = SealedMessage::open(_node.identity(), sealed);
    if (!opened) co_return;
    const QString &from = opened->from;
    if (from == _node.identity().id() || _node.isBlocked(from)) co_return;
    const Json &payload = opened->payload;
    const auto text = jsonText(payload, "text");
    if (jsonText(payload, "id") != opened->id || !text) co_return;
    if (!_node.findItem(from, opened->id)) {
        _node.admitPeer(from);
        _node.receiveText(from, opened->id, _node.senderTime(jsonTime(payload, "ts")), *text,
                           _node.mayReachMe(from));
    }
    // As for a direct message: the holder drops its copy on this, so it waits until the item is on disk.
    QCoro::Task<void> ack = _node.ackWhenStored(channel, from, opened->id, RelayReceipt {opened->id}.toJson(RelayReceipt::kAck));
    co_await ack;
}

void RelayMailbox::_pruneRelayQueues()
{
    RelayStore &box = _node.store().relay;
    const qint64 now = clock::nowMs();
    for (const QString &to : std::vector<QString>(box.keys()))
        box.removeIf(to, [&](const RelayEntry &e) {
            return e.ts == RelayStore::kNoTime || e.ts > kMaxDateMs || e.ts < -kMaxDateMs || now - e.ts > kMaxAgeMs;
        });
}

} // namespace palvero
