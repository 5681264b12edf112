#include "node/group_chat.h"

#include "crypto/identity.h"
#include "store/settings.h"
#include "store/store.h"
#include "wire/file_messages.h"
#include "wire/group_messages.h"

#include <QPointer>

#include "base/app_log.h"
#include "base/clock.h"
#include "base/fileio.h"
#include "crypto/crypto.h"
#include "node/file_chunks.h"
#include "node/node_context.h"

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <cmath>
#include <nlohmann/json.hpp>

namespace palvero {

namespace {
Json ginfo(const Group &g) { return GroupEnvelope {g.toJson()}.toJson(GroupEnvelope::kInfo); }
Json ginfoReq(const QString &gid) { return GroupInfoRequest {gid}.toJson(); }

std::optional<Envelope> envelopeIn(const Json &m)
{
    const auto env = m.find("env");
    if (env == m.end() || !env->is_object()) return std::nullopt;
    const auto body = jsonText(*env, "body"), sig = jsonText(*env, "sig"), pub = jsonText(*env, "pub");
    if (!body || !sig || !pub) return std::nullopt;
    return Envelope {*body, *sig, *pub};
}

// Rounding half away from zero.
qint64 roundAway(double v) { return qint64(std::round(v)); }
} // namespace

static_assert(GroupChat::kMaxMemberPeers < NodeContext::kMaxPeers);

GroupChat::GroupChat(NodeContext &node)
    : _node(node), _random([] { return QRandomGenerator::global()->generateDouble(); })
{
    QFile file(GroupRequests::fileIn(_node.store().folder()));
    if (file.exists()) {
        if (file.open(QIODevice::ReadOnly)) {
            GroupRequests saved = GroupRequests::decode(file.readAll());
            _requests = std::move(saved.waiting);
            _declined = std::move(saved.declined);
            _deleted = std::move(saved.deleted);
        } else {
            qCWarning(lcGroups).noquote() << QStringLiteral("Không đọc được lời mời vào nhóm: %1").arg(file.errorString());
        }
    }
    _requestsSave.setSingleShot(true);
    QObject::connect(&_requestsSave, &QTimer::timeout, [this] { _saveRequests(); });
}

GroupChat::~GroupChat()
{
    if (_requestsDirty) _saveRequests();
}

const Group *GroupChat::_stored(const QString &groupId) const { return _node.store().groups.find(groupId); }

QList<Group> GroupChat::groups() const
{
    QList<Group> out;
    for (const QString &id : _node.store().groups.keys()) out.append(*_node.store().groups.find(id));
    return out;
}

std::optional<Group> GroupChat::group(const QString &groupId) const
{
    const Group *g = _stored(groupId);
    return g ? std::optional<Group>(*g) : std::nullopt;
}

bool GroupChat::isActiveGroup(const Group &group) const { return group.hasMember(_node.identity().id()); }

// ---- Requests

qsizetype GroupChat::_requestAt(const QString &groupId) const
{
    for (size_t i = 0; i < _requests.size(); ++i)
        if (_requests[i].id == groupId) return qsizetype(i);
    return -1;
}

QList<Group> GroupChat::requests() const
{
    QList<Group> out;
    // One the user holds already (a save cut short) is no request any more; one from somebody
    // the user blocked since is not shown.
    for (auto it = _requests.rbegin(); it != _requests.rend(); ++it)
        if (!_stored(it->id) && !_node.isBlocked(it->by)) out.append(*it);
    return out;
}

std::optional<Group> GroupChat::request(const QString &groupId) const
{
    const qsizetype at = _requestAt(groupId);
    if (at < 0 || _stored(groupId) || _node.isBlocked(_requests[size_t(at)].by)) return std::nullopt;
    return _requests[size_t(at)];
}

void GroupChat::_onOffered(const Group &incoming)
{
    const QString me = _node.identity().id();
    const qsizetype at = _requestAt(incoming.id);
    if (at < 0) {
        for (qsizetype i = qsizetype(_requests.size()) - 1; i >= 0; --i)
            if (_node.isBlocked(_requests[size_t(i)].by)) _dropRequest(i, true);
        while (_requests.size() >= size_t(kMaxRequests)) _dropRequest(0, false);
        _requests.push_back(incoming);
        _requestsChanged();
        return;
    }
    const Group current = _requests[size_t(at)];
    if (!Group::canApply(current, incoming, me)) return;
    if (!incoming.hasMember(me)) { // taken out again before the user looked
        _dropRequest(at, false);
        _requestsChanged();
        return;
    }
    // A version signed by somebody the user knows vouches for the group.
    if (!_node.isStranger(incoming.by)) {
        if (!_promote(incoming.id)) return;
        _applyGroup(incoming, current);
        return;
    }
    _requests[size_t(at)] = incoming;
    _requestsChanged();
}

bool GroupChat::_promote(const QString &groupId)
{
    const qsizetype at = _requestAt(groupId);
    if (at < 0) return false;
    if (_stored(groupId)) {
        _dropRequest(at, false);
        _requestsChanged();
        return true;
    }
    if (int(_node.store().groups.size()) >= kMaxGroups) {
        qCWarning(lcGroups).noquote() << QStringLiteral("Bỏ qua nhóm mới: đã đạt giới hạn 500 nhóm");
        return false;
    }
    const Group g = _requests[size_t(at)];
    _requests.erase(_requests.begin() + at);
    _requestsChanged();
    _applyGroup(g, std::nullopt);
    // What was posted while it waited comes from the members at hand.
    const QString me = _node.identity().id();
    for (const auto &[id, _] : g.members.entries()) {
        if (id == me) continue;
        const auto p = _node.peer(id);
        if (p && p->connected()) startDetached(_sendGroupSync(p->channel, g), QStringLiteral("đồng bộ nhóm"));
    }
    return true;
}

bool GroupChat::acceptRequest(const QString &groupId) { return _promote(groupId); }

void GroupChat::_dropRequest(qsizetype at, bool decline)
{
    const QString id = _requests[size_t(at)].id;
    _requests.erase(_requests.begin() + at);
    if (decline && !_declined.contains(id)) {
        _declined.append(id);
        while (_declined.size() > kMaxDeclined) _declined.removeFirst();
    }
    const QString conversation = QStringLiteral("g_") + id;
    if (!_stored(id) && _node.store().chats.find(conversation))
        startDetached(_node.deleteConversation(conversation), QStringLiteral("xóa lời mời vào nhóm"));
}

void GroupChat::rememberDeleted(const Group &group)
{
    std::erase_if(_deleted, [&](const auto &d) { return d.first == group.id; });
    _deleted.emplace_back(group.id, group.version);
    while (_deleted.size() > size_t(kMaxDeleted)) _deleted.erase(_deleted.begin());
    _requestsChanged();
}

bool GroupChat::_deletedSince(const QString &groupId, std::optional<qint64> version) const
{
    const auto it = std::find_if(_deleted.begin(), _deleted.end(), [&](const auto &d) { return d.first == groupId; });
    return it != _deleted.end() && (!version || *version <= it->second);
}

void GroupChat::declineRequest(const QString &groupId)
{
    const qsizetype at = _requestAt(groupId);
    if (at < 0) return;
    _dropRequest(at, true);
    _requestsChanged();
}

void GroupChat::declineRequestsFrom(const QString &peerId)
{
    bool any = false;
    for (qsizetype at = qsizetype(_requests.size()) - 1; at >= 0; --at)
        if (_requests[size_t(at)].by == peerId) {
            _dropRequest(at, true);
            any = true;
        }
    if (any) _requestsChanged();
}

bool GroupChat::_roomInRequest(const QString &conversationId, const GroupMessage &message) const
{
    const ChatList *list = _node.store().chats.find(conversationId);
    if (!list) return true;
    if (list->size() >= size_t(kMaxRequestMessages)) return false;
    qsizetype text = message.text.size();
    for (const ChatItem &i : *list) text += i.text ? i.text->size() : 0;
    return text <= kMaxRequestText;
}

void GroupChat::_requestsChanged()
{
    _requestsDirty = true;
    if (!_requestsSave.isActive()) _requestsSave.start(ChatStore::kFlushDelayMs);
    _node.tellRequestsChanged();
    _node.notifyScreens();
}

void GroupChat::_saveRequests()
{
    GroupRequests record;
    record.waiting = _requests;
    record.declined = _declined;
    record.deleted = _deleted;
    try {
        writeFileAtomically(GroupRequests::fileIn(_node.store().folder()), record.encode());
        _requestsDirty = false;
    } catch (const std::exception &e) {
        // Kept in memory; the next change tries again.
        qCWarning(lcGroups).noquote() << QStringLiteral("Không lưu được lời mời vào nhóm: %1").arg(QString::fromUtf8(e.what()));
    }
}

// ---- Changing groups

Group GroupChat::createGroup(const QString &name, const QStringList &ids)
{
    const QString me = _node.identity().id();
    MemberMap members;
    members.insert(me, _node.identity().name());
    for (const QString &id : ids)
        if (isPeerId(id) && id != me) members.insert(id, _node.memberName(id));
    const QString trimmed = name.trimmed();
    const Group g = Group::create(_node.identity(), newId(), trimmed.isEmpty() ? QStringLiteral("Nhóm mới") : trimmed, me,
                                  members, 1);
    _applyGroup(g, std::nullopt);
    QStringList recipients;
    for (const auto &[id, _] : g.members.entries()) recipients.append(id);
    _broadcastGroup(g, recipients);
    return g;
}

void GroupChat::addGroupMembers(const QString &groupId, const QStringList &ids)
{
    const Group *g = _stored(groupId);
    if (!g || !isActiveGroup(*g)) return;
    MemberMap members = g->members;
    for (const QString &id : ids)
        if (isPeerId(id)) members.insert(id, _node.memberName(id));
    _updateGroup(*g, members, g->name);
}

void GroupChat::removeGroupMember(const QString &groupId, const QString &peerId)
{
    const Group *g = _stored(groupId);
    const QString me = _node.identity().id();
    if (!g || !isActiveGroup(*g) || !g->hasMember(peerId)) return;
    if (peerId != me && g->creator != me) return;
    MemberMap members;
    for (const auto &[id, name] : g->members.entries())
        if (id != peerId) members.insert(id, name);
    _updateGroup(*g, members, g->name);
}

void GroupChat::renameGroup(const QString &groupId, const QString &name)
{
    const Group *g = _stored(groupId);
    const QString trimmed = name.trimmed();
    if (!g || !isActiveGroup(*g) || trimmed.isEmpty()) return;
    _updateGroup(*g, g->members, trimmed);
}

void GroupChat::leaveGroup(const QString &groupId) { removeGroupMember(groupId, _node.identity().id()); }

void GroupChat::_updateGroup(const Group &oldGroup, const MemberMap &members, const QString &name)
{
    const Group old = oldGroup; // the table's copy is replaced below
    const Group next = Group::create(_node.identity(), old.id, name, old.creator, members, old.version + 1);
    _applyGroup(next, old);
    // Removed members hear of it too: that is how they learn they are out.
    QStringList recipients;
    for (const auto &[id, _] : old.members.entries()) recipients.append(id);
    for (const auto &[id, _] : next.members.entries())
        if (!recipients.contains(id)) recipients.append(id);
    _broadcastGroup(next, recipients);
}

QString GroupChat::_who(const QString &id, const Group &group, const std::optional<Group> &previous) const
{
    if (id == _node.identity().id()) return QStringLiteral("Bạn");
    if (group.hasMember(id) && !group.members.value(id).isEmpty()) return group.members.value(id);
    if (previous && previous->hasMember(id) && !previous->members.value(id).isEmpty()) return previous->members.value(id);
    return _node.memberName(id);
}

void GroupChat::_addNotice(const QString &conversationId, const QString &text)
{
    ChatItem notice;
    notice.id = newId();
    notice.peer = conversationId;
    notice.out = false;
    notice.ts = clock::nowMs();
    notice.text = text;
    notice.status = MessageStatus::delivered;
    notice.system = true;
    _node.addItem(std::move(notice));
}

void GroupChat::_applyGroup(const Group &group, const std::optional<Group> &previous)
{
    ChatStore &store = _node.store();
    store.groups.insert(group.id, group);
    store.markGroupsDirty();
    const QString me = _node.identity().id();
    const QString quoted = QStringLiteral("\"") + group.name + QStringLiteral("\"");
    // The user named inside a sentence reads "bạn"; "Bạn" only starts one.
    const auto whom = [&](const QString &id) { return id == me ? QStringLiteral("bạn") : _who(id, group, previous); };
    QStringList notices;
    if (!previous) {
        if (group.creator == me) notices << QStringLiteral("Bạn đã tạo nhóm ") + quoted;
        else notices << _who(group.by, group, previous) + QStringLiteral(" đã thêm bạn vào nhóm ") + quoted;
    } else {
        if (group.name != previous->name)
            notices << _who(group.by, group, previous) + QStringLiteral(" đã đổi tên nhóm thành ") + quoted;
        QStringList added;
        for (const auto &[id, _] : group.members.entries())
            if (!previous->hasMember(id)) added << whom(id);
        if (!added.isEmpty()) notices << _who(group.by, group, previous) + QStringLiteral(" đã thêm ") + added.join(QStringLiteral(", "));
        for (const auto &[id, _] : previous->members.entries()) {
            if (group.hasMember(id)) continue;
            if (id == group.by) notices << _who(id, group, previous) + QStringLiteral(" đã rời nhóm");
            else notices << _who(group.by, group, previous) + QStringLiteral(" đã mời ") + whom(id) + QStringLiteral(" ra khỏi nhóm");
        }
    }
    for (const QString &text : notices) _addNotice(group.conversationId(), text);
    // A change the user sees in one of the user's groups keeps its signer.
    if (group.by != me) _node.noteActivity(group.by);
    for (const auto &[id, name] : group.members.entries()) {
        if (_node.peerCount() >= kMaxMemberPeers) break;
        if (id != me && !name.isEmpty() && !_node.peer(id)) _node.admitPeer(id, name);
    }
    _node.tellConversationChanged(group.conversationId());
    _node.notifyScreens();
}

void GroupChat::_broadcastGroup(const Group &group, const QStringList &recipients)
{
    const QString me = _node.identity().id();
    for (const QString &id : recipients) {
        if (id == me) continue;
        if (!_node.peer(id)) {
            if (_node.peerCount() >= kMaxMemberPeers) continue; // nowhere to reach it: sync brings it later
            _node.admitPeer(id, group.members.value(id));
        }
        startDetached(_node.trySend(id, ginfo(group)), QStringLiteral("gửi thông tin nhóm"));
    }
}

// ---- Posting

std::optional<ChatItem> GroupChat::sendGroupText(const QString &groupId, const QString &text)
{
    const Group *g = _stored(groupId);
    if (!g || !isActiveGroup(*g)) return std::nullopt;
    const Group group = *g;
    const GroupMessage m = GroupMessage::create(_node.identity(), groupId, newId(), text);
    ChatItem item;
    item.id = m.id;
    item.peer = group.conversationId();
    item.out = true;
    item.ts = m.ts;
    item.text = text;
    item.status = MessageStatus::pending;
    item.author = m.author;
    item.env = m.env;
    _node.addItem(item);
    _postGroupMessage(group, m, item.id);
    return item;
}

QCoro::Task<std::optional<ChatItem>> GroupChat::sendGroupFile(QString groupId, QString file)
{
    const Group *g = _stored(groupId);
    if (!g || !isActiveGroup(*g)) co_return std::nullopt;
    const QFileInfo info(file);
    // The whole file is read for its hash, away from the event loop.
    std::optional<crypto::Sha256> hash;
    const qint64 length = info.isFile() ? info.size() : -1;
    if (length >= 0) {
        QCoro::Task<std::optional<crypto::Sha256>> hashing = hashFilePrefix(info.absoluteFilePath(), length);
        hash = co_await hashing;
    }
    if (!hash) throw FileError(QStringLiteral("Không đọc được \"%1\"").arg(info.fileName()));
    const QString sha = QString::fromLatin1(hash->finish().toHex());
    g = _stored(groupId); // the group may have changed while hashing
    if (!g || !isActiveGroup(*g)) co_return std::nullopt;
    const Group group = *g;
    const Json descriptor {{"name", info.fileName().toStdString()}, {"size", length}, {"sha256", sha.toStdString()}};
    const GroupMessage m = GroupMessage::create(_node.identity(), groupId, newId(), QString(), descriptor);
    ChatItem item;
    item.id = m.id;
    item.peer = group.conversationId();
    item.out = true;
    item.ts = m.ts;
    item.text = QString();
    item.status = MessageStatus::pending;
    item.author = m.author;
    item.env = m.env;
    FileInfo f;
    f.name = info.fileName();
    f.size = length;
    f.sha = sha;
    f.path = info.absoluteFilePath();
    f.state = FileState::done;
    f.transferred = f.size;
    item.file = std::move(f);
    _node.addItem(item);
    _postGroupMessage(group, m, item.id);
    co_return item;
}

void GroupChat::recall(const Group &group, const QString &itemId)
{
    if (!isActiveGroup(group)) return;
    const GroupMessage m = GroupMessage::create(_node.identity(), group.id, newId(), QString(), std::nullopt, itemId);
    _node.markRecalled(group.conversationId(), itemId);
    ChatItem marker;
    marker.id = m.id;
    marker.peer = group.conversationId();
    marker.out = true;
    marker.ts = m.ts;
    marker.text = QStringLiteral("recall:") + itemId;
    marker.status = MessageStatus::pending;
    marker.author = m.author;
    marker.env = m.env;
    marker.system = true;
    _node.addItem(marker);
    _postGroupMessage(group, m, marker.id);
}

void GroupChat::_postGroupMessage(const Group &group, const GroupMessage &message, const QString &itemId)
{
    const QString me = _node.identity().id();
    const QString conversation = group.conversationId();
    for (const auto &[id, _] : group.members.entries()) {
        if (id == me || !_node.peer(id) || !_node.canContact(id)) continue;
        startDetached(
            [](NodeContext *node, QString peerId, Json m, QString conversation, QString itemId) -> QCoro::Task<void> {
                // Still pending when it did not go: the member gets it from the next sync.
                QCoro::Task<std::shared_ptr<SecureChannel>> connecting = node->ensureConnected(peerId);
                std::shared_ptr<SecureChannel> channel = co_await connecting;
                if (!channel) co_return;
                QCoro::Task<bool> sending = sendQuietly(channel, m);
                if (!co_await sending) co_return;
                ChatItem *item = node->findItem(conversation, itemId);
                if (item && item->status == MessageStatus::pending) {
                    item->status = MessageStatus::sent;
                    node->itemChanged(*item);
                }
            }(&_node, id, GroupEnvelope {message.env.toJson()}.toJson(GroupEnvelope::kPost), conversation, itemId),
            QStringLiteral("gửi tin nhóm"));
    }
}

// ---- Receiving

QCoro::Task<void> GroupChat::_onGroupMessage(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel,
                                            QString type, Json m)
{
    const QString from = p->id();
    const QString me = _node.identity().id();
    ChatStore &store = _node.store();
    if (type == QLatin1String(GroupEnvelope::kInfo)) {
        const std::optional<Envelope> env = envelopeIn(m);
        if (!env) co_return;
        const std::optional<Group> incoming = Group::verify(*env);
        if (!incoming) co_return;
        const Group *stored = _stored(incoming->id);
        if (!stored) {
            // A request, or a group from a stranger that becomes one, is never answered; a group
            // the user deleted comes back only with a version made since.
            if (_declined.contains(incoming->id) || _node.isBlocked(incoming->by)) co_return;
            if (_deletedSince(incoming->id, incoming->version)) co_return;
            if (std::erase_if(_deleted, [&](const auto &d) { return d.first == incoming->id; }) > 0) _requestsChanged();
            if (_requestAt(incoming->id) >= 0 || (Group::canApply(std::nullopt, *incoming, me) && _node.isStranger(incoming->by))) {
                _onOffered(*incoming);
                co_return;
            }
            if (int(store.groups.size()) >= kMaxGroups) {
                qCWarning(lcGroups).noquote() << QStringLiteral("Bỏ qua nhóm mới: đã đạt giới hạn 500 nhóm");
                co_return;
            }
        }
        const std::optional<Group> current = stored ? std::optional<Group>(*stored) : std::nullopt;
        if (Group::canApply(current, *incoming, me)) {
            _applyGroup(*incoming, current);
            if (isActiveGroup(*incoming) && incoming->hasMember(from)) {
                QCoro::Task<void> listing = _sendGroupList(channel, *incoming);
                co_await listing;
            }
        } else if (current && incoming->version < current->version && (current->hasMember(from) || incoming->hasMember(from))) {
            // Also to a member removed while it was away: nothing else would ever tell it.
            QCoro::Task<bool> answering = sendQuietly(channel, ginfo(*current));
            co_await answering;
        }
        co_return;
    }
    if (type == QLatin1String(GroupEnvelope::kPost)) {
        _onGmsg(p, channel, m);
        co_return;
    }
    if (type == QLatin1String(GroupFileMiss::kType)) {
        if (const auto miss = GroupFileMiss::fromJson(m)) _node.dropGroupFileFrom(miss->fid, channel);
        co_return;
    }
    const std::optional<GroupRef> ref = GroupRef::fromJson(m);
    if (!ref) co_return;
    const QString &gid = ref->gid;
    const Group *stored = _stored(gid);
    // Nothing is synced, served or asked about for a request or a declined group, nor for a
    // deleted one unless the peer holds a version made since.
    if (!stored && (_requestAt(gid) >= 0 || _declined.contains(gid))) co_return;
    if (!stored && _deletedSince(gid, ref->v)) co_return;
    if (type == QLatin1String(GroupInfoRequest::kType)) {
        if (stored && stored->hasMember(from)) {
            QCoro::Task<bool> answering = sendQuietly(channel, ginfo(*stored));
            co_await answering;
        }
    } else if (type == QLatin1String(GroupDigest::kType)) {
        p->knowsDigest = true;
        p->digestsUnanswered = 0;
        if (!stored) {
            if (!isUuid(gid)) co_return;
            QCoro::Task<bool> asking = sendQuietly(channel, ginfoReq(gid));
            co_await asking;
            co_return;
        }
        if (!isActiveGroup(*stored) || !stored->hasMember(from)) co_return;
        const Group group = *stored;
        const GroupDigest theirs = GroupDigest::fromJson(m, *ref);
        if (theirs.v && *theirs.v != group.version) {
            QCoro::Task<bool> answering = sendQuietly(channel, *theirs.v < group.version ? ginfo(group) : ginfoReq(group.id));
            co_await answering;
        }
        if (theirs.sameContent(_groupDigest(group))) co_return;
        if (channel->closed()) co_return;
        QCoro::Task<void> listing = _sendGroupList(channel, group, true);
        co_await listing;
    } else if (type == QLatin1String(GroupList::kType)) {
        if (!stored) {
            if (!isUuid(gid)) co_return;
            QCoro::Task<bool> asking = sendQuietly(channel, ginfoReq(gid));
            co_await asking;
            co_return;
        }
        const GroupList list = GroupList::fromJson(m, gid);
        if (!isActiveGroup(*stored) || !stored->hasMember(from) || !list.have) co_return;
        const QSet<QString> held(list.have->cbegin(), list.have->cend());
        QList<Envelope> missing;
        for (const ChatItem *i : _recent(*stored))
            if (!held.contains(i->id)) missing.append(*i->env);
        if (list.req) p->knowsDigest = true;
        startDetached(_answerList(p, channel, gid, std::move(missing), list.req, list.asked), QStringLiteral("đồng bộ nhóm"));
    } else if (type == QLatin1String(GroupAck::kType)) {
        const std::optional<GroupAck> ack = GroupAck::fromJson(m);
        // Only a member may confirm delivery.
        if (!stored || !ack || !stored->hasMember(from)) co_return;
        ChatItem *item = _node.findItem(stored->conversationId(), ack->id);
        if (item && item->out && item->status != MessageStatus::delivered) {
            item->status = MessageStatus::delivered;
            _node.itemChanged(*item);
        }
    } else if (type == QLatin1String(GroupFileGet::kType)) {
        const std::optional<GroupFileGet> get = GroupFileGet::fromJson(m);
        if (!stored || !get) co_return;
        const QString fid = get->fid;
        const ChatItem *item = _node.findItem(stored->conversationId(), fid);
        if (isActiveGroup(*stored) && stored->hasMember(from) && _canServe(item)) {
            startDetached(_serveGroupFile(p, channel, stored->conversationId(), fid, get->from), QStringLiteral("gửi file nhóm"));
            co_return;
        }
        QCoro::Task<bool> refusing = sendQuietly(channel, GroupFileMiss {fid}.toJson());
        co_await refusing;
    }
}

void GroupChat::_onGmsg(const std::shared_ptr<PeerState> &p, const std::shared_ptr<SecureChannel> &channel, const Json &m)
{
    const QString from = p->id();
    const QString me = _node.identity().id();
    const std::optional<Envelope> env = envelopeIn(m);
    if (!env) return;
    const std::optional<GroupMessage> message = GroupMessage::verify(*env);
    if (!message || _node.isBlocked(message->author)) return;
    const Group *stored = _stored(message->gid);
    // Strangers' posts in a request are kept, within bounds, without a count or a notification.
    bool quiet = false;
    if (!stored) {
        const qsizetype at = _requestAt(message->gid);
        if (at < 0) {
            if (!_declined.contains(message->gid) && !_deletedSince(message->gid, std::nullopt))
                startDetached(sendQuietly(channel, ginfoReq(message->gid)), QStringLiteral("hỏi thông tin nhóm"));
            return;
        }
        const Group &request = _requests[size_t(at)];
        if (!request.hasMember(message->author) || !request.hasMember(from)) return;
        // A member the user knows speaking in it makes it one of the user's groups.
        if (message->author != me && !_node.isStranger(message->author) && _promote(message->gid)) {
            stored = _stored(message->gid);
        } else {
            quiet = true;
            stored = &request;
        }
    }
    if (!isActiveGroup(*stored) || !stored->hasMember(message->author) || !stored->hasMember(from)) return;
    const QString conversation = stored->conversationId();
    const bool own = message->author == me;
    if (quiet && !_node.findItem(conversation, message->id) && !_roomInRequest(conversation, *message)) return;
    if (!message->recall) {
        Boxed<FileInfo> file;
        if (message->file && message->file->is_object()) {
            static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
            const std::optional<qint64> size = jsonInt(*message->file, "size");
            const std::optional<QString> sha = jsonText(*message->file, "sha256");
            if (!size || *size < 0 || !sha || !hex.match(*sha).hasMatch()) return;
            FileInfo f;
            f.name = safeFileName(jsonText(*message->file, "name").value_or(QString()));
            f.size = *size;
            f.sha = *sha;
            f.state = FileState::offered;
            file = std::move(f);
        }
        const bool known = _node.findItem(conversation, message->id) != nullptr;
        if (!known && _wasRecalledBy(conversation, message->id, message->author)) {
            ChatItem placeholder;
            placeholder.id = message->id;
            placeholder.peer = conversation;
            placeholder.out = own;
            placeholder.ts = _node.senderTime(message->ts);
            placeholder.status = MessageStatus::delivered;
            placeholder.author = message->author;
            placeholder.recalled = true;
            _node.addItem(std::move(placeholder));
        } else if (!known) {
            ChatItem item;
            item.id = message->id;
            item.peer = conversation;
            item.out = own;
            item.ts = _node.senderTime(message->ts);
            item.text = message->text;
            item.status = MessageStatus::delivered;
            item.author = message->author;
            item.env = message->env;
            // One's own post comes back from a member that holds it when this node lost it
            // (killed before it reached the disk); without it the newest posts would never match.
            if (own && file) file->state = FileState::failed; // its data stayed on the lost side
            item.file = std::move(file);
            if (own) {
                _node.addItem(std::move(item));
            } else {
                // Only an author who may reach the user raises the count and a notification.
                _node.receiveItem(std::move(item), !quiet && _node.mayReachMe(message->author));
                if (!quiet) _node.noteActivity(message->author);
            }
        }
    } else {
        if (!_node.findItem(conversation, message->id)) {
            ChatItem notice;
            notice.id = message->id;
            notice.peer = conversation;
            notice.out = own;
            notice.ts = _node.senderTime(message->ts);
            notice.text = QStringLiteral("recall:") + *message->recall;
            notice.status = MessageStatus::delivered;
            notice.author = message->author;
            notice.env = message->env;
            notice.system = true;
            _node.addItem(std::move(notice));
        }
        const ChatItem *target = _node.findItem(conversation, *message->recall);
        if (target && target->author == message->author && !target->recalled)
            _node.markRecalled(conversation, *message->recall);
    }
    startDetached(sendQuietly(channel, GroupAck {message->gid, message->id}.toJson()),
                  QStringLiteral("báo đã nhận tin nhóm"));
}

bool GroupChat::_wasRecalledBy(const QString &conversationId, const QString &itemId, const QString &author) const
{
    // Only the author's own recall counts: anybody else's must leave the message alone.
    const ChatList *list = _node.store().chats.find(conversationId);
    if (!list) return false;
    const QString marker = QStringLiteral("recall:") + itemId;
    return std::any_of(list->begin(), list->end(),
                       [&](const ChatItem &i) { return i.system && i.text == marker && i.author == author; });
}

QCoro::Task<void> GroupChat::_answerList(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel, QString groupId,
                                        QList<Envelope> missing, bool request, bool counted)
{
    const QPointer<QObject> alive(_node.lifetime());
    // A peer that says it counts the answer as asked for gets it at once; any other spends its
    // budget on it, so the answer keeps within that budget instead of being cut at its end. One
    // paced answer per group at a time: lists asked meanwhile are answered by the next period.
    if (!counted) {
        if (p->pacedAnswers.contains(groupId)) co_return;
        p->pacedAnswers.insert(groupId);
    }
    const auto done = qScopeGuard([p, groupId, counted] {
        if (!counted) p->pacedAnswers.remove(groupId);
    });
    for (const Envelope &env : missing) {
        while (!counted) {
            const qint64 wait = p->takeSendToken(clock::nowMs());
            if (!wait) break;
            WakeUp pause;
            co_await pause.wait(int(wait));
            if (!alive || _node.stopped() || channel->closed()) co_return;
        }
        if (channel->closed()) co_return;
        QCoro::Task<bool> sending = sendQuietly(channel, GroupEnvelope {env.toJson()}.toJson(GroupEnvelope::kPost));
        if (!co_await sending) co_return; // the peer asks again on its next sync
        if (!alive || _node.stopped()) co_return;
    }
    if (!request || channel->closed()) co_return;
    const Group *g = _stored(groupId);
    if (!g) co_return;
    QCoro::Task<void> listing = _sendGroupList(channel, *g);
    co_await listing;
}

// ---- Synchronisation

std::vector<const ChatItem *> GroupChat::_recent(const Group &group) const
{
    std::vector<const ChatItem *> out;
    const ChatList *list = _node.store().chats.find(group.conversationId());
    if (!list) return out;
    // From the end: only the newest 500 are ever needed. Messages of authors who are no longer
    // members are left out: a member who lacks them refuses them, so offering them would keep
    // every digest from ever matching.
    for (auto it = list->rbegin(); it != list->rend() && out.size() < size_t(kRecentMessages); ++it)
        if (it->env && (!it->author || group.hasMember(*it->author))) out.push_back(&*it);
    std::reverse(out.begin(), out.end());
    return out;
}

QList<ChatItem> GroupChat::_recentGroupMessages(const Group &group) const
{
    QList<ChatItem> out;
    for (const ChatItem *i : _recent(group)) out.append(*i);
    return out;
}

GroupDigest GroupChat::_groupDigest(const Group &group) const
{
    QStringList ids;
    for (const ChatItem *i : _recent(group)) ids.append(i->id);
    std::sort(ids.begin(), ids.end());
    const QString h = QString::fromLatin1(crypto::sha256(ids.join(QString()).toUtf8()).toHex().left(16));
    return GroupDigest {group.id, group.version, qint64(ids.size()), h};
}

QCoro::Task<void> GroupChat::_sendGroupList(std::shared_ptr<SecureChannel> channel, Group group, bool request)
{
    QStringList have;
    for (const ChatItem *i : _recent(group)) have.append(i->id);
    // The answer is at most the group's recent posts (newer ones may push out what this node has),
    // and comes free of the budget: the peer may send it at once.
    if (const auto p = _node.peer(channel->peerId())) p->askPosts(kRecentMessages);
    QCoro::Task<bool> sending = sendQuietly(channel, GroupList {group.id, std::move(have), request, true}.toJson());
    co_await sending;
}

QCoro::Task<void> GroupChat::_sendGroupSync(std::shared_ptr<SecureChannel> channel, Group group)
{
    QCoro::Task<bool> sending = sendQuietly(channel, ginfo(group));
    if (!co_await sending) co_return; // synced on the next channel instead
    QCoro::Task<void> listing = _sendGroupList(channel, group);
    co_await listing;
}

QCoro::Task<void> GroupChat::_sendGroupDigest(std::shared_ptr<SecureChannel> channel, Group group)
{
    QCoro::Task<bool> sending = sendQuietly(channel, _groupDigest(group).toJson());
    co_await sending;
}

QCoro::Task<void> GroupChat::_syncGroupsWith(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel, bool full)
{
    const bool digest = !full && (p->knowsDigest || p->digestsUnanswered == 0);
    const QString me = _node.identity().id();
    const QString them = p->id();
    int digests = 0;
    for (const Group &g : groups()) {
        if (!g.hasMember(me) || !g.hasMember(them)) continue;
        if (digest) {
            QCoro::Task<void> sending = _sendGroupDigest(channel, g);
            co_await sending;
            ++digests;
        } else {
            QCoro::Task<void> syncing = _sendGroupSync(channel, g);
            co_await syncing;
        }
    }
    if (digest && digests > 0) ++p->digestsUnanswered;
}

qint64 GroupChat::_groupSyncDelay(int n) const
{
    const qint64 base = std::min<qint64>(roundAway((double(n) / 20.0 + 1.0) * 30000.0), kMaxSyncDelayMs);
    const double r = _random();
    const qint64 jitter = roundAway(double(base) * 0.4 * (2.0 * r - 1.0));
    return base + jitter;
}

void GroupChat::_syncGroupsDue()
{
    if (_node.store().groups.empty()) return;
    std::vector<std::shared_ptr<PeerState>> open;
    for (const auto &p : _node.peerTable())
        if (p->connected()) open.push_back(p);
    const int n = int(open.size());
    const qint64 now = clock::nowMs();
    for (const auto &p : open) {
        if (p->nextGroupSync && *p->nextGroupSync > now) continue;
        const bool scheduled = p->nextGroupSync.has_value();
        p->nextGroupSync = now + _groupSyncDelay(n);
        if (scheduled) startDetached(_syncGroupsWith(p, p->channel), QStringLiteral("đồng bộ nhóm"));
    }
}

// ---- Group files: downloading

QCoro::Task<void> GroupChat::downloadGroupFile(QString groupId, QString itemId)
{
    const Group *g = _stored(groupId);
    if (!g || !isActiveGroup(*g)) co_return;
    const QString conversation = g->conversationId();
    const ChatItem *item = _node.findItem(conversation, itemId);
    if (!item || item->out || !item->file) co_return;
    if (item->file->state != FileState::offered && item->file->state != FileState::failed) co_return;
    // One run per file: a second click while holders are being asked changes nothing.
    if (_holders.contains(itemId) || _node.isReceivingFile(itemId)) co_return;
    const QString me = _node.identity().id();
    const QString author = item->author.value_or(QString());
    QStringList connected, others;
    for (const auto &[id, _] : g->members.entries()) {
        if (id == me || id == author || !_node.canContact(id)) continue;
        const auto p = _node.peer(id);
        (p && p->connected() ? connected : others).append(id);
    }
    QStringList holders;
    if (!author.isEmpty() && author != me) holders.append(author);
    holders += connected;
    holders += others;
    _holders.insert(itemId, holders);
    QCoro::Task<void> asking = _nextGroupHolder(conversation, itemId);
    co_await asking;
}

QCoro::Task<void> GroupChat::_nextGroupHolder(QString conversationId, QString itemId)
{
    while (!_node.stopped()) {
        auto it = _holders.find(itemId);
        if (it == _holders.end() || it->isEmpty()) break;
        const QString holder = it->takeFirst();
        if (!_node.canContact(holder)) continue;
        QCoro::Task<std::shared_ptr<SecureChannel>> connecting = _node.ensureConnected(holder);
        std::shared_ptr<SecureChannel> channel = co_await connecting;
        if (!channel) continue;
        if (!_holders.contains(itemId)) co_return; // cancelled meanwhile
        const ChatItem *item = _node.findItem(conversationId, itemId);
        if (!item || !item->file || item->file->state == FileState::done) break;
        QCoro::Task<GroupFetch> fetching =
            _node.fetchGroupFile(conversationId, itemId, channel, [this, itemId] { return _holders.contains(itemId); });
        const GroupFetch fetched = co_await fetching;
        if (fetched == GroupFetch::asked || fetched == GroupFetch::settled) co_return;
        if (fetched == GroupFetch::gaveUp) break;
    }
    _holders.remove(itemId);
    if (_node.stopped()) co_return;
    ChatItem *item = _node.findItem(conversationId, itemId);
    if (item && item->file && item->file->state != FileState::done) {
        item->file->state = FileState::failed;
        _node.itemChanged(*item);
    }
}

// ---- Group files: serving

bool GroupChat::_canServe(const ChatItem *item) const
{
    if (!item || !item->file || !item->file->sha || !item->file->path) return false;
    if (!item->out && item->file->state != FileState::done) return false;
    const QFileInfo info(*item->file->path);
    return info.isFile() && info.size() == item->file->size;
}

QCoro::Task<void> GroupChat::_serveGroupFile(std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> channel,
                                            QString conversationId, QString itemId, qint64 offset)
{
    const QString key = p->id() + QLatin1Char(':') + itemId;
    if (const auto running = _serving.value(key)) {
        // One stream per peer and file: the earlier one stops at its next chunk.
        _serving.remove(key);
        QCoro::Task<Unit> ending = running->done.wait();
        co_await ending;
    }
    auto serving = std::make_shared<Serving>();
    _serving.insert(key, serving);
    try {
        QCoro::Task<void> streaming = _streamGroupFile(key, serving, channel, conversationId, itemId, offset);
        co_await streaming;
    } catch (...) {
        qCWarning(lcGroups).noquote() << QStringLiteral("Lỗi khi gửi file nhóm: %1").arg(errorText(std::current_exception()));
    }
    if (_serving.value(key) == serving) _serving.remove(key);
    serving->done.succeed();
}

QCoro::Task<void> GroupChat::_streamGroupFile(QString key, std::shared_ptr<Serving> serving,
                                             std::shared_ptr<SecureChannel> channel, QString conversationId, QString itemId,
                                             qint64 offset)
{
    const ChatItem *item = _node.findItem(conversationId, itemId);
    if (!item || !item->file || !item->file->path || !item->file->sha) co_return;
    const QString sha = *item->file->sha;
    QFile source(*item->file->path);
    try {
        if (!source.open(QIODevice::ReadOnly)) throw FileError(source.errorString());
        const qint64 size = source.size();
        if (offset < 1 || offset >= size) offset = 0;
        const QByteArray fid = itemId.toLatin1();
        if (fid.size() != 36) throw FormatError("Bad file id");
        QCoro::Task<void> starting = channel->sendJson(FileStart {itemId, offset}.toJson());
        co_await starting;
        if (offset > 0 && !source.seek(offset)) throw FileError(source.errorString());
        while (true) {
            if (_serving.value(key) != serving || channel->closed()) {
                source.close();
                co_return;
            }
            QByteArray payload = readChunk(source, fid);
            if (payload.size() == fid.size()) break;
            QCoro::Task<void> sending = channel->_send(SecureChannel::kindChunk, std::move(payload));
            co_await sending;
        }
        QCoro::Task<void> ending = channel->sendJson(FileEnd {itemId, sha}.toJson());
        co_await ending;
    } catch (...) {
        startDetached(sendQuietly(channel, GroupFileMiss {itemId}.toJson()), QStringLiteral("báo không gửi được file nhóm"));
    }
    source.close();
}

} // namespace palvero
