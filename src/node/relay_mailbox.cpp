#include "node/relay_mailbox.h"

#include "base/app_log.h"
#include "base/clock.h"
#include "crypto/sealed.h"
#include "node/chat_node.h"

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

bool sameMessage(const Json &a, const Json &b) { return jsonText(a, "id") == jsonText(b, "id") && jsonText(a, "from") == jsonText(b, "from"); }
} // namespace

RelayMailbox::RelayMailbox(ChatNode &node) : _node(node) {}

bool RelayMailbox::handles(const QString &type)
{
    return type == QLatin1String("relay-put") || type == QLatin1String("relay-ok") || type == QLatin1String("relay-deliver")
        || type == QLatin1String("relay-ack");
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
            try {
                QCoro::Task<void> sending = channel->sendJson(Json {{"t", "relay-put"}, {"env", sealed}});
                co_await sending;
            } catch (...) {
                _relayed.remove(key);
            }
        }
    }
}

QCoro::Task<void> RelayMailbox::_deliverQueuedTo(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel)
{
    const std::vector<Json> *queue = _node.store().relay.find(peer->id());
    if (!queue || queue->empty()) co_return;
    const std::vector<Json> copy = *queue; // acks may arrive while this runs
    for (const Json &entry : copy) {
        if (channel->closed()) co_return;
        try {
            QCoro::Task<void> sending = channel->sendJson(Json {{"t", "relay-deliver"}, {"env", entry}});
            co_await sending;
        } catch (...) {
            co_return;
        }
    }
}

QCoro::Task<void> RelayMailbox::_onRelayMessage(std::shared_ptr<PeerState> peer, std::shared_ptr<SecureChannel> channel,
                                                QString type, Json message)
{
    if (type == QLatin1String("relay-put") || type == QLatin1String("relay-deliver")) {
        const auto env = message.find("env");
        if (env == message.end() || !env->is_object()) co_return;
        if (jsonText(*env, "to") == _node.identity().id()) {
            QCoro::Task<void> accepting = _acceptSealed(channel, *env);
            co_await accepting;
        } else if (type == QLatin1String("relay-put")) {
            QCoro::Task<void> holding = _hold(channel, *env);
            co_await holding;
        }
        // A delivered message is never passed on.
    } else if (type == QLatin1String("relay-ack")) {
        const auto id = jsonText(message, "id");
        std::vector<Json> *queue = _node.store().relay.find(peer->id());
        if (!id || !queue) co_return;
        const auto before = queue->size();
        std::erase_if(*queue, [&](const Json &e) { return jsonText(e, "id") == id; });
        if (queue->size() != before) {
            if (queue->empty()) _node.store().relay.remove(peer->id());
            _node.store().markRelayDirty(peer->id());
        }
    }
    // "relay-ok" asks nothing: the sender's item is marked delivered only by the recipient itself.
}

QCoro::Task<void> RelayMailbox::_hold(std::shared_ptr<SecureChannel> channel, Json sealed)
{
    if (!SealedMessage::isWellFormed(sealed)) co_return;
    // Pruning goes by this time, so one far ahead would be kept for ever.
    if (*jsonInt(sealed, "ts") > clock::nowMs() + kMaxAheadMs) co_return;
    ChatStore &store = _node.store();
    const QString to = *jsonText(sealed, "to");
    std::vector<Json> *queue = store.relay.find(to);
    if (!queue) {
        if (int(store.relay.size()) >= kMaxRecipients) co_return;
        store.relay.insert(to, {});
        queue = store.relay.find(to);
    }
    if (std::none_of(queue->begin(), queue->end(), [&](const Json &e) { return sameMessage(e, sealed); })) {
        queue->push_back(sealedFields(sealed));
        if (int(queue->size()) > kMaxEntries) queue->erase(queue->begin(), queue->end() - kMaxEntries);
        store.markRelayDirty(to);
    }
    try {
        QCoro::Task<void> reply = channel->sendJson(Json {{"t", "relay-ok"}, {"id", sealed.at("id")}});
        co_await reply;
    } catch (...) {
        // The sender learns nothing from it anyway.
    }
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
    if (!_node._find(from, opened->id)) {
        _node._peer(from);
        const auto ts = payload.find("ts");
        _node._receiveText(from, opened->id, _node._parseTs(ts == payload.end() ? Json() : *ts), *text,
                           _node.mayReachMe(from));
    }
    // As for a direct message: the holder drops its copy on this, so it waits until the item is on disk.
    QCoro::Task<void> ack = _node._ackWhenStored(channel, from, opened->id, Json {{"t", "relay-ack"}, {"id", opened->id.toStdString()}});
    co_await ack;
}

void RelayMailbox::_pruneRelayQueues()
{
    ChatStore &store = _node.store();
    const qint64 now = clock::nowMs();
    for (const QString &id : std::vector<QString>(store.relay.keys())) {
        std::vector<Json> &queue = *store.relay.find(id);
        const auto before = queue.size();
        std::erase_if(queue, [&](const Json &e) {
            const std::optional<qint64> ts = jsonInt(e, "ts");
            return !ts || *ts > kMaxDateMs || *ts < -kMaxDateMs || now - *ts > kMaxAgeMs;
        });
        if (queue.size() == before) continue;
        if (queue.empty()) store.relay.remove(id);
        store.markRelayDirty(id);
    }
}

} // namespace palvero
