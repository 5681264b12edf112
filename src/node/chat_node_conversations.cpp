#include "base/app_log.h"
#include "base/clock.h"
#include "base/fileio.h"
#include "base/version.h"
#include "discovery/discovery.h"
#include "node/avatars.h"
#include "node/bridge_link.h"
#include "node/call_signalling.h"
#include "node/chat_node.h"
#include "node/file_transfers.h"
#include "node/group_chat.h"
#include "node/relay_mailbox.h"
#include "store/store.h"
#include "store/transcript.h"
#include "wire/transport.h"

#include <nlohmann/json.hpp>

namespace palvero {

namespace {
// Walks from the back and passes over hidden markers, so that a recall notice does not count as
// the latest message. A missing list, or one with nothing but markers, gives nullopt.
std::optional<ChatItem> lastShown(const ChatList *list)
{
    if (!list) return std::nullopt;
    for (auto it = list->rbegin(); it != list->rend(); ++it)
        if (!isHiddenMarker(*it)) return *it;
    return std::nullopt;
}
} // namespace

bool ChatNode::listedBefore(const ListPlace &a, const ListPlace &b)
{
    if (a.pinned != b.pinned) return a.pinned;
    if (a.ts != b.ts) return a.ts > b.ts;
    if (a.online != b.online) return a.online;
    const QString la = a.title.toLower(), lb = b.title.toLower();
    if (la != lb) return la < lb;
    return a.id < b.id;
}

bool ChatNode::conversationBefore(const Conversation &a, const Conversation &b) const
{
    const auto place = [this](const Conversation &c) {
        return ListPlace {isPinned(c.id), c.last ? c.last->ts : 0, c.online, c.title(), c.id};
    };
    return listedBefore(place(a), place(b));
}

bool ChatNode::_fillConversation(Conversation &c) const
{
    c.last = lastShown(_store->chats.find(c.id));
    c.unread = unread(c.id);
    return !(isHidden(c.id) && c.unread == 0 && !c.last);
}

std::optional<Conversation> ChatNode::conversation(const QString &id) const
{
    Conversation c;
    c.id = id;
    if (isGroupConversation(id)) {
        const Group *g = _store->groups.find(id.mid(2));
        if (!g) return std::nullopt;
        c.group = *g;
    } else {
        const auto *p = _peers.find(id);
        if (!p || _store->removed.contains(id)) return std::nullopt;
        c.peer = *p;
        c.online = c.peer->online(clock::nowMs());
    }
    if (!_fillConversation(c)) return std::nullopt;
    return c;
}

QList<Conversation> ChatNode::conversations() const
{
    const qint64 now = clock::nowMs();
    QList<Conversation> shown;
    for (const QString &id : _peers.keys()) {
        if (_store->removed.contains(id)) continue;
        Conversation c;
        c.id = id;
        c.peer = *_peers.find(id);
        c.online = c.peer->online(now);
        if (_fillConversation(c)) shown.append(std::move(c));
    }
    for (const QString &gid : _store->groups.keys()) {
        Conversation c;
        c.group = *_store->groups.find(gid);
        c.id = c.group->conversationId();
        if (_fillConversation(c)) shown.append(std::move(c));
    }
    std::sort(shown.begin(), shown.end(), [this](const Conversation &a, const Conversation &b) { return conversationBefore(a, b); });
    return shown;
}

QList<MediaEntry> ChatNode::media(const QString &conversationId, MediaKind kind) const
{
    const ChatList *list = _store->chats.find(conversationId);
    return list ? collectMedia(*list, kind) : QList<MediaEntry>();
}

// Unlike peers(), this includes removed peers and keeps the table's own order.
std::vector<std::shared_ptr<PeerState>> ChatNode::peerTable() const
{
    std::vector<std::shared_ptr<PeerState>> out;
    out.reserve(_peers.size());
    for (const QString &id : _peers.keys()) out.push_back(*_peers.find(id));
    return out;
}

QList<std::shared_ptr<PeerState>> ChatNode::peers() const
{
    const qint64 now = clock::nowMs();
    // The sort keys are read once per peer, so the comparisons do not walk the chats again and a
    // peer cannot change between online and offline in the middle of the sort.
    struct Row {
        std::shared_ptr<PeerState> p;
        bool online;
        qint64 last;
        QString name;
    };
    QList<Row> rows;
    for (const QString &id : _peers.keys()) {
        if (_store->removed.contains(id)) continue;
        const auto &p = *_peers.find(id);
        const auto last = lastShown(_store->chats.find(id));
        rows.append({p, p->online(now), last ? last->ts : 0, p->contact->name.toLower()});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        // Here online outranks recency, the reverse of conversations(): an online peer with last
        // item 10 stands before an offline one with 500.
        if (a.online != b.online) return a.online;
        if (a.last != b.last) return a.last > b.last;
        return a.name < b.name;
    });
    QList<std::shared_ptr<PeerState>> out;
    for (const Row &r : rows) out.append(r.p);
    return out;
}

QList<QPair<QString, int>> ChatNode::versionsAround() const
{
    const qint64 now = clock::nowMs();
    QList<QPair<QString, int>> counts;
    for (const auto &p : peerTable()) {
        if (_store->removed.contains(p->id())) continue;
        if (!p->online(now) || p->version.isEmpty()) continue;
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == p->version; });
        if (it == counts.end())
            counts.append({p->version, 1});
        else
            ++it->second;
    }
    std::stable_sort(counts.begin(), counts.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return counts;
}

std::optional<QString> ChatNode::newerVersionAround() const
{
    const qint64 now = clock::nowMs();
    std::optional<QString> newest;
    for (const auto &p : peerTable()) {
        if (_store->removed.contains(p->id())) continue;
        if (!p->online(now) || p->version.isEmpty()) continue;
        if (isNewerVersion(p->version, QString::fromLatin1(kAppVersion)) && (!newest || isNewerVersion(p->version, *newest)))
            newest = p->version;
    }
    return newest;
}

int ChatNode::totalUnread() const
{
    // A stranger's conversation counts once however much is in it: throwaway identities must
    // not run the badge up item by item. (A count of one is one either way: no need to ask.)
    int sum = 0;
    // With 7 unread each, a stranger adds 1, while a known peer and a group add 7 apiece: 15 in
    // all. Groups are never strangers to isStranger.
    for (auto it = _unread.cbegin(); it != _unread.cend(); ++it)
        sum += it.value() > 1 && isStranger(it.key()) ? 1 : it.value();
    return sum;
}

void ChatNode::markRead(const QString &id)
{
    const int before = _unread.take(id);
    if (before > 0) {
        _keepUnread();
        tellConversationChanged(id);
    }
}

void ChatNode::markUnread(const QString &id)
{
    if (unread(id) >= 1) return;
    _unread.insert(id, 1);
    _keepUnread();
    tellConversationChanged(id);
}

QCoro::Task<void> ChatNode::_setFlag(QStringList AppSettings::*list, QString id, bool on)
{
    QStringList next = _settings.*list;
    if (on && !next.contains(id)) next.append(id);
    if (!on) next.removeOne(id);
    _settings.*list = next;
    QCoro::Task<void> saving = _store->saveSettings(_settings);
    co_await saving;
    tellConversationChanged(id);
}

QCoro::Task<void> ChatNode::setPinned(QString id, bool on) { return _setFlag(&AppSettings::pinned, id, on); }
QCoro::Task<void> ChatNode::setMuted(QString id, bool on) { return _setFlag(&AppSettings::muted, id, on); }
QCoro::Task<void> ChatNode::setHidden(QString id, bool on) { return _setFlag(&AppSettings::hidden, id, on); }

QCoro::Task<void> ChatNode::deleteConversation(QString id)
{
    _files->_dropConversation(id);
    QCoro::Task<void> deleting = _store->deleteChat(id);
    co_await deleting;
    if (_unread.remove(id)) _keepUnread();
    if (isGroupConversation(id)) {
        // An active group keeps its record and loses only its history here.
        if (const Group *g = _store->groups.find(id.mid(2)); g && !_groups->isActiveGroup(*g)) {
            _groups->rememberDeleted(*g);
            _store->groups.remove(id.mid(2));
            _store->markGroupsDirty();
        }
        tellConversationChanged(id);
        co_return;
    }
    if (auto p = peer(id)) {
        p->disconnect();
        _peers.remove(id);
    }
    if (_store->contacts.remove(id)) _store->markContactsDirty();
    if (_store->relay.remove(id)) _store->markRelayDirty(id);
    _store->markContactsDirty();
    _store->removed.insert(id, true);
    _store->markRemovedDirty();
    tellConversationChanged(id);
    _peersMayHaveChanged();
}

// The group's own member list is asked before the peer table, so a member the user has never met
// still has a name. The fingerprint is the last resort.
QString ChatNode::memberName(const QString &conversationId, const QString &id) const
{
    if (id == _identity.id()) return _identity.name();
    if (isGroupConversation(conversationId))
        if (const Group *g = _store->groups.find(conversationId.mid(2)); g && g->members.contains(id)) return g->members.value(id);
    if (auto p = peer(id)) return p->contact->name;
    return fingerprint(id);
}

// With no conversation given there is no member list to ask: someone known through a group alone
// shows as a fingerprint.
QString ChatNode::memberName(const QString &id) const
{
    if (id == _identity.id()) return _identity.name();
    if (auto p = peer(id)) return p->contact->name;
    return fingerprint(id);
}

QCoro::Task<QString> ChatNode::exportConversation(QString id, QString file)
{
    QString title;
    const Group *g = isGroupConversation(id) ? _store->groups.find(id.mid(2)) : nullptr;
    if (g)
        title = QStringLiteral("Nhóm %1 (%2 thành viên)").arg(g->name).arg(g->members.size());
    else
        title = QStringLiteral("Trò chuyện với ") + (peer(id) ? peer(id)->contact->name : fingerprint(id));
    const QString text = buildTranscript(
        [this, id](const ChatItem &item) {
            return item.out ? _identity.name() : memberName(id, item.author.value_or(id));
        },
        messages(id), title);
    // Written aside and renamed over the target: a crash never leaves half a transcript, nor
    // destroys an earlier export of the same name.
    QCoro::Task<void> writing = writeFileAtomicallyOffThread(file, text.toUtf8());
    co_await writing;
    qCInfo(lcNode).noquote() << QStringLiteral("Đã xuất lịch sử ra ") + file;
    co_return file;
}

} // namespace palvero
