#include "ui/list_models.h"

#include "node/chat_node.h"
#include "ui/conversation_state.h"

#include <QPointer>

#include "base/app_log.h"
#include "base/async.h"
#include "base/clock.h"
#include "ui/desktop_services.h"
#include "ui/shell_logic.h"
#include "store/store.h"

#include <QDir>
#include <QPointer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace palvero::ui {

QHash<int, QByteArray> ConversationListModel::roleNames() const
{
    return {{IdRole, "conversationId"}, {TitleRole, "title"},   {SubtitleRole, "subtitle"}, {TimeRole, "time"},
            {UnreadRole, "unread"},     {PinnedRole, "pinned"}, {MutedRole, "muted"},       {OnlineRole, "online"},
            {GroupRole, "isGroup"},     {KindRole, "kind"},
            {NameRole, "name"}};
}

QVariant ConversationListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int hitRow = index.row() - _listed();
    if (hitRow == 0) {
        if (role == KindRole) return int(HitsLabelRow);
        if (role == TitleRole) return QStringLiteral("Tin nhắn · ") + QString::number(_hits.size());
        return {};
    }
    if (hitRow > 0) return hitData(_hits[hitRow - 1], role);
    const int head = int(_head.size());
    const Row &r = index.row() < head ? _head[size_t(index.row())] : _rows[size_t(index.row() - head)];
    switch (role) {
    case KindRole: return int(r.kind);
    case NameRole: return r.title;
    case IdRole: return r.id;
    case TitleRole: return r.title;
    case SubtitleRole: return r.subtitle;
    case TimeRole: return r.time;
    case UnreadRole: return r.unread;
    case PinnedRole: return r.pinned;
    case MutedRole: return r.muted;
    case OnlineRole: return r.online;
    case GroupRole: return r.group;
    }
    return {};
}

void ConversationListModel::setRequestsOpen(bool open)
{
    _requestsOpen = open;
    refreshRequests();
}

std::vector<ConversationListModel::Row> ConversationListModel::_requestRows() const
{
    std::vector<Row> rows;
    // Strangers' groups wait in one quiet row, out of the way of a search.
    const QList<Group> requests = _query.trimmed().isEmpty() ? _node->groupRequests() : QList<Group>();
    if (!requests.isEmpty()) {
        Row head;
        head.kind = RequestsRow;
        head.id = QStringLiteral("requests");
        head.title = QStringLiteral("Lời mời vào nhóm");
        head.subtitle = QStringLiteral("%1 nhóm từ người lạ").arg(requests.size());
        head.group = true;
        rows.push_back(std::move(head));
    }
    for (const Group &g : _requestsOpen ? requests : QList<Group>()) {
        // The name this node checked for the signer, never the one its own member list claims.
        const QString by = _node->memberName(g.by);
        Row r;
        r.kind = RequestRow;
        r.id = g.conversationId();
        r.title = g.name;
        r.subtitle = QStringLiteral("%1 mời bạn").arg(by);
        r.group = true;
        rows.push_back(std::move(r));
    }
    return rows;
}

void ConversationListModel::refreshRequests()
{
    const int before = matching();
    syncRows(_head, _requestRows(), [](const Row &r) { return r.id; });
    if (matching() != before) Q_EMIT countsChanged();
}

ConversationListModel::Row ConversationListModel::_rowFor(const Conversation &c) const
{
    SubtitleContext context;
    context.isGroup = c.group.has_value();
    context.online = c.online;
    if (c.group) {
        context.memberCount = int(c.group->members.size());
        if (c.last && c.last->author && c.group->members.contains(*c.last->author))
            context.authorName = c.group->members.value(*c.last->author);
    }
    Row r;
    r.id = c.id;
    r.title = c.title();
    r.subtitle = conversationSubtitle(c.last, context);
    r.time = c.last ? formatTime(QDateTime::fromMSecsSinceEpoch(c.last->ts)) : QString();
    r.unread = c.unread;
    r.pinned = _node->isPinned(c.id);
    r.muted = _node->isMuted(c.id);
    r.online = c.online;
    r.group = c.group.has_value();
    r.ts = c.last ? c.last->ts : 0;
    return r;
}

void ConversationListModel::refresh()
{
    refreshRequests();
    std::vector<Row> rows;
    const QList<Conversation> all = _node->conversations();
    _all.clear();
    for (const Conversation &c : all) {
        _all.insert(c.id);
        if (titleMatches(c.title(), _query)) rows.push_back(_rowFor(c));
    }
    syncRows(_rows, rows, [](const Row &r) { return r.id; }, int(_head.size()));
    Q_EMIT countsChanged();
}

void ConversationListModel::updateConversation(const QString &id)
{
    const int listed = matching();
    int at = -1;
    for (size_t i = 0; i < _rows.size(); ++i)
        if (_rows[i].id == id) {
            at = int(i);
            break;
        }
    const std::optional<Conversation> c = _node->conversation(id);
    const bool counted = c.has_value() != _all.contains(id);
    if (c) _all.insert(id);
    else _all.remove(id);
    std::optional<Row> row;
    if (c && titleMatches(c->title(), _query)) row = _rowFor(*c);
    placeRow(_rows, at, std::move(row), [](const Row &a, const Row &b) {
        return ChatNode::listedBefore({a.pinned, a.ts, a.online, a.title, a.id}, {b.pinned, b.ts, b.online, b.title, b.id});
    }, int(_head.size()));
    if (counted || matching() != listed) Q_EMIT countsChanged();
}

namespace {
bool sameHits(const QList<SearchHit> &a, const QList<SearchHit> &b)
{
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].conversationId != b[i].conversationId || a[i].item.id != b[i].item.id || a[i].item.text != b[i].item.text)
            return false;
    return true;
}
} // namespace

void ConversationListModel::setSearch(const QString &query, QList<SearchHit> hits)
{
    _query = query;
    if (sameHits(hits, _hits)) {
        refresh();
        return;
    }
    // The hits (with their label) follow the conversations as one block.
    if (!_hits.isEmpty()) {
        const int at = _listed();
        beginRemoveRows({}, at, at + int(_hits.size()));
        _hits.clear();
        endRemoveRows();
    }
    refresh();
    if (!hits.isEmpty()) {
        const int at = _listed();
        beginInsertRows({}, at, at + int(hits.size()));
        _hits = std::move(hits);
        endInsertRows();
    }
}

QHash<int, QByteArray> ContactListModel::roleNames() const
{
    return {{IdRole, "peerId"}, {NameRole, "name"},     {StatusRole, "status"}, {OnlineRole, "online"},
            {PinnedRole, "pinned"}, {MutedRole, "muted"}, {HiddenRole, "hidden"}};
}

QVariant ContactListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(_rows.size())) return {};
    const Row &r = _rows[size_t(index.row())];
    switch (role) {
    case IdRole: return r.id;
    case NameRole: return r.name;
    case StatusRole: return r.status;
    case OnlineRole: return r.online;
    case PinnedRole: return r.pinned;
    case MutedRole: return r.muted;
    case HiddenRole: return r.hidden;
    }
    return {};
}

namespace {
bool contactRowBefore(const QString &nameA, bool onlineA, const QString &idA, const QString &nameB, bool onlineB, const QString &idB)
{
    if (contactBefore({nameA, onlineA}, {nameB, onlineB})) return true;
    if (contactBefore({nameB, onlineB}, {nameA, onlineA})) return false;
    return idA < idB;
}
} // namespace

std::optional<ContactListModel::Row> ContactListModel::_rowFor(const PeerState &p, qint64 now) const
{
    if (_node->store().removed.contains(p.id()) || !titleMatches(p.contact->name, _query)) return std::nullopt;
    ContactStatus s;
    s.channelOpen = p.connected();
    s.relayed = s.channelOpen && p.channel->isRelayed();
    s.online = p.online(now);
    s.remoteOnly = p.remoteOnly();
    s.seenMs = p.contact->seen;
    return Row {p.id(), p.contact->name, contactStatusLine(s) + QStringLiteral(" · ") + fingerprint(p.id()), s.online,
                _node->isPinned(p.id()), _node->isMuted(p.id()), _node->isHidden(p.id())};
}

void ContactListModel::refresh(const QString &query)
{
    _query = query;
    const qint64 now = clock::nowMs();
    std::vector<Row> rows;
    int online = 0;
    for (const auto &p : _node->peerTable()) {
        std::optional<Row> r = _rowFor(*p, now);
        if (!r) continue;
        online += r->online ? 1 : 0;
        rows.push_back(std::move(*r));
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return contactRowBefore(a.name, a.online, a.id, b.name, b.online, b.id);
    });
    const bool counts = online != _online;
    _online = online;
    syncRows(_rows, rows, [](const Row &r) { return r.id; });
    if (counts) Q_EMIT countsChanged();
}

void ContactListModel::updatePeer(const QString &id)
{
    int at = -1;
    for (size_t i = 0; i < _rows.size(); ++i)
        if (_rows[i].id == id) {
            at = int(i);
            break;
        }
    const auto p = _node->peer(id);
    std::optional<Row> row = p ? _rowFor(*p, clock::nowMs()) : std::nullopt;
    const int onlineBefore = _online;
    if (at >= 0 && _rows[size_t(at)].online) --_online;
    if (row && row->online) ++_online;
    placeRow(_rows, at, std::move(row), [](const Row &a, const Row &b) {
        return contactRowBefore(a.name, a.online, a.id, b.name, b.online, b.id);
    });
    if (_online != onlineBefore) Q_EMIT countsChanged();
}

QVariant ConversationListModel::hitData(const SearchHit &hit, int role) const
{
    const ChatItem &item = hit.item;
    const Group *group = isGroupConversation(hit.conversationId) ? _node->store().groups.find(hit.conversationId.mid(2)) : nullptr;
    auto nameOf = [&](const QString &id) { return _node->memberName(hit.conversationId, id); };
    switch (role) {
    case KindRole: return int(HitRow);
    case IdRole: return hit.conversationId;
    case GroupRole: return isGroupConversation(hit.conversationId);
    case NameRole:
    case TitleRole: {
        const QString name = isGroupConversation(hit.conversationId) ? (group ? group->name : QStringLiteral("Nhóm"))
                                                                      : nameOf(hit.conversationId);
        if (role == NameRole) return name;
        return name + QStringLiteral(" · ") + formatTime(QDateTime::fromMSecsSinceEpoch(item.ts));
    }
    case SubtitleRole: {
        const QString author = item.out ? QStringLiteral("Bạn") : nameOf(item.author.value_or(hit.conversationId));
        QString content = item.file ? QStringLiteral("📎 ") + item.file->name : item.text.value_or(QString());
        content.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return author + QStringLiteral(": ") + content;
    }
    }
    return {};
}


QHash<int, QByteArray> MessageListModel::roleNames() const
{
    return {{KindRole, "kind"},           {ItemIdRole, "itemId"},       {TextRole, "text"},
            {OutRole, "out"},             {FirstRole, "first"},         {LastRole, "last"},
            {RecalledRole, "recalled"},   {ClockRole, "clock"},         {FullTimeRole, "fullTime"},
            {DayRole, "day"},             {StateIconRole, "stateIcon"}, {StateLabelRole, "stateLabel"},
            {StateTipRole, "stateTip"},   {StateAccentRole, "stateAccent"}, {FailedRole, "failed"},
            {ShowStateRole, "showState"}, {CanRecallRole, "canRecall"}, {AuthorRole, "author"},
            {AuthorNameRole, "authorName"}, {AuthorColorRole, "authorColor"}, {FileRole, "file"}};
}

namespace {
// What a file card shows, for QML; nothing for items without a file.
QVariant fileData(const ChatItem &item, bool isGroup)
{
    if (!item.file) return {};
    static const char *tones[] = {"muted", "accent", "danger"};
    using A = ConversationState::FileAction;
    static const A actions[] = {A::Download, A::Decline, A::Accept, A::Cancel, A::Retry, A::Reveal, A::Open};
    const FileCard card = fileCard(item, isGroup);
    QVariantList buttons;
    for (const FileCard::Button &b : card.buttons)
        buttons.append(QVariantMap {{"label", b.label}, {"filled", b.filled}, {"action", int(actions[int(b.action)])}, {"itemId", item.id}});
    const bool picture = showsAsPicture(item, [](const QString &path) { return QFileInfo::exists(path); });
    return QVariantMap {
        {"name", item.file->name},
        {"badge", fileBadge(item.file->name)},
        {"size", formatSize(item.file->size)},
        {"status", card.status},
        {"tone", QString::fromLatin1(tones[int(card.tone)])},
        {"transferring", card.transferring},
        {"progress", card.progress},
        {"progressText", card.progressText},
        {"buttons", buttons},
        {"picture", picture ? QUrl::fromLocalFile(*item.file->path).toString() : QString()},
    };
}
} // namespace

QVariant MessageListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(_rows.size())) return {};
    return _rowData(_rows[size_t(index.row())], role);
}

QVariant MessageListModel::_rowData(const Shown &row, int role) const
{
    const ChatItem &item = row.item;
    // Only the roles that show a time convert it: each conversion asks for the time zone.
    auto t = [&] { return QDateTime::fromMSecsSinceEpoch(item.ts); };
    auto author = [&] { return item.out ? _node->identity().id() : item.author.value_or(item.peer); };
    auto authorName = [&] { return _node->memberName(item.peer, author()); };
    switch (role) {
    case KindRole: return int(row.kind == MessageRow::day ? Day : row.kind == MessageRow::notice ? Notice : Message);
    case ItemIdRole: return item.id;
    case TextRole: return item.file ? QString() : item.text.value_or(QString());
    case OutRole: return item.out;
    case FirstRole: return row.first;
    case LastRole: return row.last;
    case RecalledRole: return item.recalled;
    case ClockRole: return clockText(t());
    case FullTimeRole: return fullTime(t());
    case DayRole: return dayLabel(t());
    case StateIconRole: return deliveryState(item.status).icon;
    case StateLabelRole: return deliveryState(item.status).label;
    case StateTipRole: return deliveryState(item.status).tooltip;
    case StateAccentRole: return deliveryState(item.status).accent;
    case FailedRole: return item.status == MessageStatus::failed;
    case ShowStateRole: return item.out && !item.file && !item.recalled;
    case CanRecallRole: return _node->canRecall(item);
    case AuthorRole: return author();
    case AuthorNameRole: return authorName();
    case AuthorColorRole: return colorForId(author());
    case FileRole: return fileData(item, isGroupConversation(item.peer));
    }
    return {};
}

void MessageListModel::setConversation(const QString &id)
{
    _conversation = id;
    _window = kMessageWindowStep;
    // Another conversation is another list: the view starts afresh at its newest message.
    beginResetModel();
    _rows.clear();
    endResetModel();
    refresh();
}

void MessageListModel::showMore()
{
    _window += kMessageWindowStep;
    refresh();
}

void MessageListModel::refresh()
{
    int total = 0;
    QList<ChatItem> items = _conversation.isEmpty() ? QList<ChatItem>() : _node->newestMessages(_conversation, _window, &total);
    MessageLayout layout = layoutMessages(items, _window);
    layout.hidden = total - int(items.size());
    std::vector<Shown> rows;
    rows.reserve(layout.rows.size());
    for (auto r = layout.rows.rbegin(); r != layout.rows.rend(); ++r) {
        const ChatItem &item = items[r->item];
        rows.push_back({QString::number(int(r->kind)) + item.id, r->kind, r->first, r->last, item});
    }
    // New messages, a sliding window, older pages and deletions are row changes, so the
    // reader's place holds; a row whose item or run changed is reported changed, no other.
    syncRows(_rows, rows, [](const Shown &r) { return r.key; });
    const bool window = _hidden != layout.hidden || _total != total;
    _hidden = layout.hidden;
    _total = total;
    if (window) Q_EMIT windowChanged();
}

void MessageListModel::timePassed()
{
    if (!_rows.empty()) Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1), {CanRecallRole, DayRole, FullTimeRole});
}

void MessageListModel::itemAdded(const QString &itemId)
{
    const ChatItem *item = _node->store().find(_conversation, itemId);
    if (!item) return;
    // What arrives while the conversation is open is added to what it shows, not traded for the
    // oldest row.
    if (isHiddenMarker(*item)) return refresh();
    ++_window;
    // The usual case, a new newest item: its rows go on top and only the row below may change
    // (its run may go on), without laying out the whole window again.
    if (_rows.empty() || _rows.front().kind == MessageRow::day || item->ts < _rows.front().item.ts) return refresh();
    Shown &below = _rows.front();
    const MessageLayout pair = layoutMessages({below.item, *item}, 2);
    std::vector<Shown> added;
    bool belowLast = below.last;
    for (const MessageRow &r : pair.rows) {
        if (r.item == 0) {
            if (r.kind == below.kind && r.kind == MessageRow::message) belowLast = r.last;
            continue;
        }
        added.push_back({QString::number(int(r.kind)) + item->id, r.kind, r.first, r.last, *item});
    }
    if (!added.empty()) {
        std::reverse(added.begin(), added.end()); // newest first
        beginInsertRows({}, 0, int(added.size()) - 1);
        _rows.insert(_rows.begin(), added.begin(), added.end());
        endInsertRows();
    }
    Shown &was = _rows[added.size()];
    if (was.last != belowLast) {
        was.last = belowLast;
        const QModelIndex at = index(int(added.size()));
        Q_EMIT dataChanged(at, at, {LastRole});
    }
    _total = _node->store().shownCount(_conversation);
    Q_EMIT windowChanged();
}

void MessageListModel::itemChanged(const QString &itemId)
{
    const ChatItem *now = _node->store().find(_conversation, itemId);
    if (!now) return refresh();
    for (size_t i = 0; i < _rows.size(); ++i) {
        Shown &row = _rows[i];
        if (row.item.id != itemId) continue;
        if (row.item == *now) continue;
        // Anything but its file (a transfer moving on) may also change the runs around it:
        // a message settling joins its neighbours' run.
        ChatItem sameFile = *now;
        sameFile.file = row.item.file;
        if (!(sameFile == row.item)) return refresh();
        const Shown before = row;
        row.item = *now;
        if (row.kind == MessageRow::day) continue; // a day's label reads only the time
        QList<int> roles;
        static const QList<int> all = roleNames().keys();
        for (int role : all)
            if (_rowData(before, role) != _rowData(row, role)) roles.append(role);
        if (roles.isEmpty()) continue;
        const QModelIndex at = index(int(i));
        Q_EMIT dataChanged(at, at, roles);
    }
}

void AvatarFiles::set(const QString &id, const std::optional<QString> &file)
{
    const QMutexLocker lock(&_mutex);
    if (file)
        _files.insert(id, *file);
    else
        _files.remove(id);
}

std::optional<QString> AvatarFiles::file(const QString &id) const
{
    const QMutexLocker lock(&_mutex);
    const auto it = _files.constFind(id);
    return it == _files.cend() ? std::nullopt : std::optional<QString>(*it);
}

QImage AvatarImages::requestImage(const QString &id, QSize *size, const QSize &requested)
{
    const QString peerId = id.section(QLatin1Char('/'), 0, 0);
    const std::optional<QString> file = _files->file(peerId);
    QImage source;
    if (!file || !source.load(*file)) return {};
    const int side = requested.isValid() && requested.width() > 0 ? requested.width() : 256;
    const int s = std::min(source.width(), source.height());
    const QImage square = source.copy((source.width() - s) / 2, (source.height() - s) / 2, s, s)
                              .scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage round(side, side, QImage::Format_ARGB32_Premultiplied);
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(0, 0, side, side);
    painter.setClipPath(circle);
    painter.drawImage(0, 0, square);
    painter.end();
    if (size) *size = round.size();
    return round;
}

} // namespace palvero::ui
