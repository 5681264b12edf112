#include "base/app_log.h"
#include "base/clock.h"
#include "discovery/discovery.h"
#include "node/avatars.h"
#include "node/bridge_link.h"
#include "node/call_signalling.h"
#include "node/chat_node.h"
#include "node/file_transfers.h"
#include "node/group_chat.h"
#include "node/relay_mailbox.h"
#include "store/store.h"
#include "wire/channel_messages.h"
#include "wire/chat_messages.h"
#include "wire/transport.h"

#include <nlohmann/json.hpp>

namespace palvero {

QCoro::Task<void> ChatNode::_onMessage(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel,
                                       ChannelMessage message)
{
    try {
        QCoro::Task<void> handling = _handleMessage(p, channel, std::move(message));
        co_await handling;
    } catch (...) {
        qCWarning(lcNode).noquote() << QStringLiteral("Bỏ qua một gói tin lỗi từ %1: %2").arg(fingerprint(p->id()), errorText(std::current_exception()));
    }
}

QCoro::Task<void> ChatNode::_handleMessage(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel,
                                           ChannelMessage message)
{
    const QString from = p->id();
    const std::optional<QString> type = message.isJson() ? jsonText(*message.json, "t") : std::nullopt;
    if (isBlocked(from) && type != QStringLiteral("call-offer")) co_return;
    if (!message.isJson()) {
        _files->_onChunk(channel, message.transferId, message.data);
        co_return;
    }
    // What this node asked for comes free of the budget: a catch-up after a long absence is not
    // cut at the budget, nor do acks for a long outbox starve the sync.
    if (type == QLatin1String("gmsg") && p->askedPosts > 0) {
        --p->askedPosts;
    } else if (type == QLatin1String("ack") && p->askedAcks > 0) {
        --p->askedAcks;
    } else if (const qint64 now = clock::nowMs(); !p->spend(now)) {
        // Once a minute per peer: a flood must not turn into as many log lines.
        if (now - p->dropsLoggedAt >= PeerState::kDropsLogMs) {
            p->dropsLoggedAt = now;
            qCWarning(lcNode).noquote() << QStringLiteral("Bỏ bớt tin điều khiển từ %1: quá nhiều").arg(fingerprint(from));
        }
        co_return;
    }
    if (!type) co_return;
    // "pong" refreshed lastReceived on arrival; types without a handler belong to features to come.
    const auto handler = _handlers.constFind(*type);
    if (handler == _handlers.cend()) co_return;
    QCoro::Task<void> handling = (*handler)(p, channel, *type, *message.json);
    co_await handling;
}

void ChatNode::_buildDispatcher()
{
    const auto route = [this](const char *type, Handler handler) { _handlers.insert(QString::fromLatin1(type), std::move(handler)); };
    route(TextMessage::kType, [this](auto p, auto channel, auto, const Json &m) { return _onText(p, channel, m); });
    route(Receipt::kType, [this](auto p, auto, auto, const Json &m) { return _onReceipt(p, m); });
    route(Recall::kType, [this](auto p, auto channel, auto, const Json &m) { return _onRecall(p, channel, m); });
    route(RecallAck::kType, [this](auto p, auto, auto, const Json &m) { return _onRecallAck(p, m); });
    route(ProfileMessage::kType, [this](auto p, auto channel, auto, const Json &m) { return _onProfile(p, channel, m); });
    route("ping", [this](auto, auto channel, auto, const Json &) { return _onPing(channel); });
    for (const char *type : FileTransfers::kMessageTypes)
        route(type, [this](auto p, auto channel, const QString &t, const Json &m) { return _files->_onFileMessage(p, channel, t, m); });
    for (const char *type : GroupChat::kMessageTypes)
        route(type, [this](auto p, auto channel, const QString &t, const Json &m) { return _groups->_onGroupMessage(p, channel, t, m); });
    for (const char *type : RelayMailbox::kMessageTypes)
        route(type, [this](auto p, auto channel, const QString &t, const Json &m) { return _relay->_onRelayMessage(p, channel, t, m); });
    for (const char *type : CallMessages::kTypes)
        route(type, [this](auto p, auto channel, const QString &t, const Json &m) { return _calls->_onCallMessage(p, channel, t, m); });
    for (const char *type : Avatars::kMessageTypes)
        route(type, [this](auto p, auto channel, const QString &t, const Json &m) { return _avatars->_onAvatarMessage(p, channel, t, m); });
}

QCoro::Task<void> ChatNode::_onText(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel, Json m)
{
    const auto text = TextMessage::fromJson(m);
    if (!text) co_return;
    const QString from = p->id();
    if (!findItem(from, text->id)) receiveText(from, text->id, senderTime(text->ts), text->text, mayReachMeOver(*p, channel));
    ackWhenStored(channel, from, text->id, Receipt {text->id}.toJson());
}

QCoro::Task<void> ChatNode::_onReceipt(std::shared_ptr<PeerState> p, Json m)
{
    const auto receipt = Receipt::fromJson(m);
    if (!receipt) throw FormatError("\"id\" is not a text");
    ChatItem *item = findItem(p->id(), receipt->id);
    if (item && item->out && item->status != MessageStatus::delivered) {
        item->status = MessageStatus::delivered;
        itemChanged(*item);
    }
    co_return;
}

QCoro::Task<void> ChatNode::_onRecall(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel, Json m)
{
    const Recall recall = Recall::fromJson(m);
    const QString from = p->id();
    if (recall.id) {
        ChatItem *item = findItem(from, *recall.id);
        if (item && !item->out && !item->recalled) markRecalled(from, *recall.id);
    }
    if (recall.marker) {
        QCoro::Task<void> reply = channel->sendJson(RecallAck {*recall.marker}.toJson());
        co_await reply;
    }
}

QCoro::Task<void> ChatNode::_onRecallAck(std::shared_ptr<PeerState> p, Json m)
{
    // Only the conversation with the sender: nobody may touch items elsewhere.
    const auto ack = RecallAck::fromJson(m);
    if (!ack) co_return;
    ChatItem *item = findItem(p->id(), ack->marker);
    if (item && item->system) {
        item->status = MessageStatus::delivered;
        itemChanged(*item);
    }
}

QCoro::Task<void> ChatNode::_onPing(std::shared_ptr<SecureChannel> channel)
{
    QCoro::Task<void> pong = channel->sendJson(pongMessage());
    co_await pong;
}

QCoro::Task<void> ChatNode::_onProfile(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel, Json m)
{
    // Signed like the hello's profile, so it counts as a verified name.
    if (const auto profile = channel->checkProfile(m)) {
        admitPeer(p->id(), profile->name, true, channel->isRelayed() && !channel->outgoing());
        notifyScreens();
    }
    co_return;
}

void ChatNode::receiveText(const QString &from, const QString &id, qint64 ts, const QString &text, bool reaches)
{
    ChatItem item;
    item.id = id;
    item.peer = from;
    item.out = false;
    item.ts = ts;
    item.text = text;
    item.status = MessageStatus::delivered;
    receiveItem(std::move(item), reaches);
}

void ChatNode::receiveItem(ChatItem item, bool reaches)
{
    // The count first: listeners of the change below read it.
    if (reaches) {
        _unread[item.peer] += 1;
        _keepUnread();
    }
    addItem(item);
    if (reaches) {
        tellConversationChanged(item.peer);
        _emitIncoming(item);
    }
}

QCoro::Task<void> ChatNode::ackWhenStored(std::shared_ptr<SecureChannel> channel, QString conversationId,
                                          QString itemId, Json ack)
{
    // The "ack" leaves only once the item is on disk: a crash right after an acknowledgement
    // must not lose the message, since the sender stops resending it. A flush that failed
    // still completes, so the item itself is asked about.
    try {
        const std::shared_ptr<ChatStore> store = _store;
        QCoro::Task<void> storing = store->flushItems();
        co_await storing;
        if (store->isUnsaved(conversationId, itemId)) co_return;
        QCoro::Task<void> sending = channel->sendJson(ack);
        co_await sending;
    } catch (...) {
        // Not stored or not sent: the sender's outbox tries again.
    }
}

qint64 ChatNode::senderTime(std::optional<qint64> ts) const
{
    const qint64 now = clock::nowMs();
    return ts ? std::min(*ts, now) : now;
}

ChatItem *ChatNode::findItem(const QString &conversationId, const QString &itemId)
{
    return _store->findForUpdate(conversationId, itemId);
}

void ChatNode::addItem(ChatItem item)
{
    if (!isGroupConversation(item.peer)) {
        const bool wasRemoved = _store->removed.contains(item.peer);
        _unremove(item.peer);
        const auto p = admitPeer(item.peer);
        if (wasRemoved && !item.out && p) {
            p->contact->dismissed = true;
            _store->markContactsDirty();
        }
        if (item.out && !item.system) keepAsContact(item.peer);
        else if (!item.out) noteActivity(item.peer);
    }
    _store->add(item);
}

qsizetype ChatNode::positionOf(const QString &conversationId, const QString &itemId) const
{
    const ChatList *list = _store->chats.find(conversationId);
    if (!list) return -1;
    const auto it = std::find_if(list->begin(), list->end(), [&](const ChatItem &i) { return i.id == itemId; });
    return it == list->end() ? -1 : qsizetype(it - list->begin());
}

void ChatNode::restoreLocally(const ChatItem &item, qsizetype position)
{
    _store->insertAt(item, position);
}

void ChatNode::_emitIncoming(const ChatItem &item)
{
    // Muting silences the signal alone; the unread count has already gone up.
    if (isMuted(item.peer)) return;
    // In a group the author has to be tested, since the peer field then holds the conversation and
    // not a person.
    if (isBlocked(item.author.value_or(item.peer))) return;
    Q_EMIT incoming(item);
}

// The single test of what is still owed to a peer, shared by _hasOutbox and _flushOutbox.
bool ChatNode::_needsSending(const ChatItem &item) const
{
    if (!item.out) return false;
    const bool young = clock::nowMs() - item.ts < kOutboxAgeMs;
    // Of the system items only hidden markers travel to the peer; the others stay local.
    if (item.system) return isHiddenMarker(item) && item.status != MessageStatus::delivered && young;
    // A file goes by its transfer state and has no age limit, unlike text and markers.
    if (item.file) return item.file->state == FileState::pending || item.file->state == FileState::offered;
    // Sent still counts as owed: the channel took the text, but no ack has come. Sending it again
    // does no harm, because the receiver recognises the id.
    return (item.status == MessageStatus::pending || item.status == MessageStatus::sent) && young;
}

bool ChatNode::_hasOutbox(const QString &peerId) const
{
    const ChatList *list = _store->chats.find(peerId);
    if (!list) return false;
    return std::any_of(list->begin(), list->end(), [this](const ChatItem &i) { return _needsSending(i); });
}

QCoro::Task<void> ChatNode::_sendTextItem(std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId, bool spend)
{
    ChatItem *item = findItem(conversationId, itemId);
    if (!item || !item->text) co_return;
    const Json m = TextMessage {item->id, item->ts, *item->text}.toJson();
    if (const auto p = peer(conversationId)) {
        p->askAck();
        if (spend) p->takeSendToken(clock::nowMs()); // a text typed now is never held back
    }
    QCoro::Task<bool> sending = sendQuietly(channel, m);
    if (!co_await sending) {
        // Still pending: the outbox sends it again on the next channel.
        channel->close();
        co_return;
    }
    item = findItem(conversationId, itemId); // the list may have changed meanwhile
    if (item && item->status == MessageStatus::pending) {
        item->status = MessageStatus::sent;
        itemChanged(*item);
    }
}

QCoro::Task<void> ChatNode::_flushOutbox(QString peerId, std::shared_ptr<SecureChannel> channel)
{
    const std::shared_ptr<PeerState> p = peer(peerId);
    if (!p) co_return;
    if (p->flushing) {
        p->flushAgain = true;
        co_return;
    }
    p->flushing = true;
    struct Done {
        PeerState &p;
        ~Done() { p.flushing = false; }
    } done {*p};
    const QPointer<ChatNode> alive(this);
    do {
        p->flushAgain = false;
        std::vector<ChatItem> due;
        if (const ChatList *list = _store->chats.find(peerId))
            for (const ChatItem &i : *list)
                if (_needsSending(i)) due.push_back(i);
        const auto stillDue = [&](const QString &itemId) {
            const ChatItem *now = findItem(peerId, itemId);
            return now && _needsSending(*now); // not delivered or changed meanwhile
        };
        for (const ChatItem &i : due) {
            if (!stillDue(i.id)) continue;
            // Within the peer's budget: past it, the rest would be dropped at the other end.
            while (const qint64 wait = p->takeSendToken(clock::nowMs())) {
                WakeUp pause;
                co_await pause.wait(int(wait));
                if (!alive || _stopped) co_return;
            }
            if (!stillDue(i.id)) continue;
            if (channel->closed()) {
                if (!p->connected()) break;
                channel = p->channel; // replaced meanwhile: go on over the new one
            }
            if (i.system) {
                const QString recalled = i.text->mid(7);
                try {
                    QCoro::Task<void> sending = channel->sendJson(Recall {recalled, i.id}.toJson());
                    co_await sending;
                    ChatItem *marker = findItem(peerId, i.id);
                    if (marker && marker->status == MessageStatus::pending) {
                        marker->status = MessageStatus::sent;
                        itemChanged(*marker);
                    }
                } catch (...) {
                    // A failed send closes the channel; the next item or flush sees it.
                }
            } else if (!i.file) {
                QCoro::Task<void> sending = _sendTextItem(channel, peerId, i.id, false);
                co_await sending;
            } else {
                QCoro::Task<void> offering = _files->_sendOffer(channel, peerId, i.id);
                co_await offering;
            }
            if (!alive || _stopped) co_return;
        }
        if (p->flushAgain && p->connected()) channel = p->channel;
    } while (p->flushAgain && !channel->closed());
}

QCoro::Task<bool> ChatNode::sendWithOneRetry(QString conversationId,
                                              std::function<QCoro::Task<void>(std::shared_ptr<SecureChannel>)> send,
                                              std::function<bool()> stillPending)
{
    QCoro::Task<std::shared_ptr<SecureChannel>> connecting = ensureConnected(conversationId);
    std::shared_ptr<SecureChannel> channel = co_await connecting;
    if (!channel) co_return false;
    QCoro::Task<void> sending = send(channel);
    co_await sending;
    if (stillPending() && !channel->isRelayed()) {
        // One fresh connection, then the outbox takes over.
        channel->close();
        QCoro::Task<std::shared_ptr<SecureChannel>> again = ensureConnected(conversationId);
        std::shared_ptr<SecureChannel> second = co_await again;
        if (second) {
            QCoro::Task<void> resending = send(second);
            co_await resending;
        }
    }
    co_return true;
}

QCoro::Task<ChatItem> ChatNode::sendText(QString conversationId, QString text)
{
    ChatItem item;
    item.id = newId();
    item.peer = conversationId;
    item.out = true;
    item.ts = clock::nowMs();
    item.text = text;
    item.status = MessageStatus::pending;
    addItem(item);
    const QString id = item.id;
    QCoro::Task<bool> sending = sendWithOneRetry(
        conversationId, [this, conversationId, id](std::shared_ptr<SecureChannel> channel) { return _sendTextItem(channel, conversationId, id); },
        [this, conversationId, id] {
            const ChatItem *now = findItem(conversationId, id);
            return now && now->status == MessageStatus::pending;
        });
    const bool reached = co_await sending;
    if (!reached) {
        // Other peers hold it until the recipient meets one of them; the outbox keeps it too.
        QCoro::Task<void> relaying = _relay->_relayPendingTo(conversationId);
        co_await relaying;
    }
    ChatItem *result = findItem(conversationId, item.id);
    ChatItem answer = result ? *result : item; // a copy: the list keeps its item
    co_return answer;
}

QCoro::Task<void> ChatNode::retry(QString conversationId, QString itemId)
{
    ChatItem *item = findItem(conversationId, itemId);
    if (!item || !item->out) co_return;
    if (item->file) {
        if (item->file->state != FileState::failed) co_return;
        item->file->state = FileState::pending;
        item->file->transferred = 0;
    } else {
        if (item->status != MessageStatus::failed) co_return;
        item->status = MessageStatus::pending;
    }
    itemChanged(*item);
    QCoro::Task<std::shared_ptr<SecureChannel>> connecting = ensureConnected(conversationId);
    std::shared_ptr<SecureChannel> channel = co_await connecting;
    if (channel) {
        QCoro::Task<void> flushing = _flushOutbox(conversationId, channel);
        co_await flushing;
    }
}

// The limit is 24 hours in milliseconds and is strict: an item 86399999 ms old can be recalled,
// one of 86400000 ms cannot.
bool ChatNode::canRecall(const ChatItem &item) const
{
    return item.out && !item.system && !item.recalled && clock::nowMs() - item.ts < 86400000;
}

QCoro::Task<void> ChatNode::recall(QString conversationId, QString itemId)
{
    ChatItem *item = findItem(conversationId, itemId);
    if (!item || !canRecall(*item)) co_return;
    if (isGroupConversation(conversationId)) {
        if (const Group *g = _store->groups.find(conversationId.mid(2))) _groups->recall(*g, itemId);
        co_return;
    }
    markRecalled(conversationId, itemId);
    ChatItem marker;
    marker.id = newId();
    marker.peer = conversationId;
    marker.out = true;
    marker.ts = clock::nowMs();
    marker.text = QStringLiteral("recall:") + itemId;
    marker.status = MessageStatus::pending;
    marker.system = true;
    addItem(marker);
    QCoro::Task<std::shared_ptr<SecureChannel>> connecting = ensureConnected(conversationId);
    std::shared_ptr<SecureChannel> channel = co_await connecting;
    if (channel) {
        QCoro::Task<void> flushing = _flushOutbox(conversationId, channel);
        co_await flushing;
    }
}

void ChatNode::markRecalled(const QString &conversationId, const QString &itemId)
{
    ChatItem replacement;
    replacement.id = itemId;
    replacement.peer = conversationId;
    replacement.status = MessageStatus::delivered;
    replacement.recalled = true;
    const bool known = _store->update(conversationId, itemId, [&](ChatItem &item) {
        replacement.out = item.out;
        replacement.ts = item.ts;
        replacement.author = item.author;
        item = replacement;
    });
    if (!known) {
        replacement.ts = clock::nowMs();
        _store->add(replacement);
    }
    // A fresh snapshot, so the recalled text leaves the disk and not just the screen.
    _store->markChatDirty(conversationId);
}

QCoro::Task<void> ChatNode::deleteLocally(QString conversationId, QString itemId)
{
    _store->remove(conversationId, itemId);
    co_return;
}

QList<ChatItem> ChatNode::newestMessages(const QString &conversationId, int count, int *total) const
{
    QList<ChatItem> out;
    *total = 0;
    const ChatList *list = _store->chats.find(conversationId);
    if (!list) return out;
    *total = _store->shownCount(conversationId);
    out.reserve(std::min(count, *total));
    for (auto it = list->rbegin(); it != list->rend() && out.size() < count; ++it)
        if (!isHiddenMarker(*it)) out.append(*it);
    std::reverse(out.begin(), out.end());
    return out;
}

QList<ChatItem> ChatNode::messages(const QString &conversationId) const
{
    QList<ChatItem> out;
    if (const ChatList *list = _store->chats.find(conversationId))
        for (const ChatItem &i : *list)
            if (!isHiddenMarker(i)) out.append(i);
    return out;
}

QCoro::Task<void> ChatNode::trySend(QString peerId, Json message)
{
    QCoro::Task<std::shared_ptr<SecureChannel>> connecting = ensureConnected(peerId);
    std::shared_ptr<SecureChannel> channel = co_await connecting;
    if (!channel) co_return;
    QCoro::Task<bool> sending = sendQuietly(channel, std::move(message));
    co_await sending;
}

} // namespace palvero
