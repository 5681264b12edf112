#include "ui/node_model.h"

#include <QPointer>

#include "base/app_log.h"
#include "base/async.h"
#include "base/clock.h"
#include "ui/desktop_services.h"
#include "ui/shell_logic.h"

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
        if (role == KindRole) return QStringLiteral("hitsLabel");
        if (role == TitleRole) return QStringLiteral("Tin nhắn · ") + QString::number(_hits.size());
        return {};
    }
    if (hitRow > 0) return hitData(_hits[hitRow - 1], role);
    const int head = int(_head.size());
    const Row &r = index.row() < head ? _head[size_t(index.row())] : _rows[size_t(index.row() - head)];
    switch (role) {
    case KindRole: return r.kind;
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
    const QList<Group> requests = _query.trimmed().isEmpty() ? _node->_groupChat().requests() : QList<Group>();
    if (!requests.isEmpty()) {
        Row head;
        head.kind = QStringLiteral("requests");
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
        r.kind = QStringLiteral("request");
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
    // Compares the conversation, item id and text of each hit, in order. A change in anything
    // else, such as a message's delivery status, counts as the same list, and setSearch() then
    // leaves the hit rows in place.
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

// Answers the roles of one hit row directly from the stored hit, with names looked up at the time
// of the call. The title carries the name and the time, while NameRole gives the name alone.
QVariant ConversationListModel::hitData(const SearchHit &hit, int role) const
{
    const ChatItem &item = hit.item;
    // A group's conversation id is its group id behind a two-character prefix, which mid(2) takes
    // off. The lookup may find nothing, and the title then falls back to "Nhóm".
    const Group *group = isGroupConversation(hit.conversationId) ? _node->store().groups.find(hit.conversationId.mid(2)) : nullptr;
    auto nameOf = [&](const QString &id) { return _node->memberName(hit.conversationId, id); };
    switch (role) {
    case KindRole: return QStringLiteral("hit");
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
        // In a direct conversation the conversation id is the other person's id, so it serves as
        // the author when an incoming item names none.
        const QString author = item.out ? QStringLiteral("Bạn") : nameOf(item.author.value_or(hit.conversationId));
        QString content = item.file ? QStringLiteral("📎 ") + item.file->name : item.text.value_or(QString());
        // A text of several lines has to fit the one-line subtitle, so its line breaks become
        // spaces.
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
    // Both tables are indexed by enum value below, so their order has to follow the tone and
    // action enums of FileCard. A value added in the middle of an enum without its name here would
    // shift the names after it, and fileAction() compares the action names as text.
    static const char *tones[] = {"muted", "accent", "danger"};
    static const char *actions[] = {"download", "decline", "accept", "cancel", "retry", "reveal", "open"};
    const FileCard card = fileCard(item, isGroup);
    QVariantList buttons;
    for (const FileCard::Button &b : card.buttons)
        buttons.append(QVariantMap {{"label", b.label}, {"filled", b.filled}, {"action", QString::fromLatin1(actions[int(b.action)])}});
    // The path is dereferenced further down only when this is true, so showsAsPicture() must say
    // no to an item without a path. The lambda lets it ask whether the file is still on disk.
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
    case KindRole: return row.kind == MessageRow::day ? QStringLiteral("day") : row.kind == MessageRow::notice ? QStringLiteral("notice") : QStringLiteral("message");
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

// Switches the list to another conversation, or to none when the id is empty. The window goes back
// to one step, so pages loaded earlier through showMore() are not carried over. The rows are
// cleared inside the reset, and refresh() then inserts the new ones into an empty model as
// ordinary row changes.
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

// Asks for a larger window from the newest message on instead of a separate older page. Rows whose
// key is already shown are matched by syncRows() and stay, so the older messages come in beside
// them.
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
    // The map is shared between avatarUrl(), which fills it, and the image provider, whose
    // requestImage() QML may call from a loading thread. Each access therefore holds the mutex.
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
    // The path is copied into the result while the lock is still held; a reference or iterator
    // handed out could be invalidated by the next set().
    return it == _files.cend() ? std::nullopt : std::optional<QString>(*it);
}

// Loads the picture of a person, cuts the middle square out of it, scales that and clips it to a
// circle on a transparent ground. An unknown id or a file that does not load gives a null image.
QImage AvatarImages::requestImage(const QString &id, QSize *size, const QSize &requested)
{
    // avatarUrl() builds the address as peer id, slash, version. Only the part before the slash
    // names a picture; the version is there to make the address differ.
    const QString peerId = id.section(QLatin1Char('/'), 0, 0);
    const std::optional<QString> file = _files->file(peerId);
    QImage source;
    if (!file || !source.load(*file)) return {};
    // Only the requested width counts, as the result is square. Without a usable width the side is
    // 256.
    const int side = requested.isValid() && requested.width() > 0 ? requested.width() : 256;
    const int s = std::min(source.width(), source.height());
    // An 800 by 600 picture gives s = 600 and is cut from x = 100, y = 0, so the same amount goes
    // on the left and on the right.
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
    // The painter has to let go of the image before it is handed out.
    painter.end();
    if (size) *size = round.size();
    return round;
}

// Splits "host:port", with spaces allowed around both parts: " pc-an : 5000 " gives "pc-an" and
// 5000. There must be exactly one colon, so a text without a port and a numeric IPv6 address both
// give nullopt, and so does an empty host.
std::optional<HostPort> parseHostPort(const QString &text)
{
    const QStringList pieces = text.trimmed().split(QLatin1Char(':'));
    if (pieces.size() != 2 || pieces[0].trimmed().isEmpty()) return std::nullopt;
    bool ok = false;
    const int port = pieces[1].trimmed().toInt(&ok);
    // A port outside 1..65535 would be cut to another port without a word.
    if (!ok || port < 1 || port > 65535) return std::nullopt;
    return HostPort {pieces[0].trimmed(), quint16(port)};
}

// Tells whether a display name is just the machine's name. Only the first label of the host
// counts: for "pc-an.local" the names "pc-an" and "pc-an (2)" match, while "pc-an2" does not. An
// empty host matches nothing, or an empty display name would count as a match.
bool namedAfterMachine(const QString &displayName, const QString &hostName)
{
    const QString host = hostName.section(QLatin1Char('.'), 0, 0).trimmed();
    if (host.isEmpty()) return false;
    const QString name = displayName.trimmed();
    return name == host || name.startsWith(host + QStringLiteral(" ("));
}

NodeModel::NodeModel(ChatNode *node, QObject *parent)
    : QObject(parent), _node(node), _conversations(node), _messages(node), _contacts(node)
{
    connect(_node, &ChatNode::changes, this, [this] {
        ++_revision;
        Q_EMIT changed();
        Q_EMIT headerChanged();
        Q_EMIT versionsChanged();
    });
    ChatStore *store = &_node->store();
    connect(store, &ChatStore::itemAdded, this, [this](const QString &c, const QString &i) { _onItem(c, i, ItemEvent::added); });
    connect(store, &ChatStore::itemChanged, this, [this](const QString &c, const QString &i) { _onItem(c, i, ItemEvent::changed); });
    connect(store, &ChatStore::itemRemoved, this, [this](const QString &c, const QString &i) { _onItem(c, i, ItemEvent::removed); });
    connect(_node, &ChatNode::conversationChanged, this, &NodeModel::_onConversation);
    connect(store, &ChatStore::conversationChanged, this, [this](const QString &id) {
        if (id != _open) return;
        _messages.refresh();
        ++_historyRevision;
        Q_EMIT historyChanged();
    });
    connect(_node, &ChatNode::peerChanged, this, &NodeModel::_onPeer);
    connect(_node, &ChatNode::requestsChanged, this, [this] {
        _conversations.refreshRequests();
        if (openIsGroup()) Q_EMIT headerChanged();
    });
    connect(&_conversations, &ConversationListModel::countsChanged, this, &NodeModel::countsChanged);
    connect(&_contacts, &ContactListModel::countsChanged, this, &NodeModel::countsChanged);
    // A burst of changes (a search's items, a crowd coming online) is looked at once.
    for (QTimer *t : {&_searchAgain, &_versionsLater, &_peersLater}) {
        t->setSingleShot(true);
        t->setInterval(150);
    }
    connect(&_searchAgain, &QTimer::timeout, this, [this] {
        ChatNode *n = _node;
        _conversations.setSearch(_searchText, _searchCache.hits(_searchText, n->store().revision(),
                                                                [n](const QString &q) { return n->search(q); }));
    });
    connect(&_versionsLater, &QTimer::timeout, this, &NodeModel::versionsChanged);
    connect(&_peersLater, &QTimer::timeout, this, [this] {
        ++_peersRevision;
        Q_EMIT peersChanged();
    });
    // Times shown as "5 phút trước" or "Hôm qua" move on without any event.
    _minute.setInterval(60000);
    connect(&_minute, &QTimer::timeout, this, [this] {
        _conversations.refresh();
        _contacts.refresh(_searchText);
        _messages.timePassed();
        Q_EMIT headerChanged();
    });
    _minute.start();
    _conversations.refresh();
    _contacts.refresh(QString());
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry &e : i.addressEntries())
            if (!e.ip().isLoopback() && !e.ip().isLinkLocal()) _addresses << e.ip().toString();
    // Discovery gets 30 s before the empty list explains what may be wrong.
    QTimer::singleShot(30000, this, [this] {
        _graceOver = true;
        Q_EMIT changed();
    });
}

void NodeModel::_onItem(const QString &conversationId, const QString &itemId, ItemEvent what)
{
    _conversations.updateConversation(conversationId);
    if (!_searchText.trimmed().isEmpty() && what != ItemEvent::changed) _searchAgainSoon();
    if (conversationId != _open) return;
    if (what == ItemEvent::added) _messages.itemAdded(itemId);
    else if (what == ItemEvent::changed) _messages.itemChanged(itemId);
    else _messages.refresh();
    ++_historyRevision;
    Q_EMIT historyChanged();
    // The first message to a stranger makes a contact of them; a header reads that.
    if (what != ItemEvent::changed) Q_EMIT headerChanged();
    if (what == ItemEvent::added) markReadIfSeen();
}

void NodeModel::_onConversation(const QString &id)
{
    // Its unread count, flags or group record; a history read again comes from the store.
    _conversations.updateConversation(id);
    if (!_searchText.trimmed().isEmpty()) _searchAgainSoon();
    if (id == _open) Q_EMIT headerChanged();
}

void NodeModel::_onPeer(const QString &id)
{
    _contacts.updatePeer(id);
    _conversations.updateConversation(id);
    if (id == _open || openIsGroup()) Q_EMIT headerChanged();
    if (const auto p = _node->peer(id); p && !p->version.isEmpty() && !_versionsLater.isActive()) _versionsLater.start();
    if (!_peersLater.isActive()) _peersLater.start();
    // Names shown in the open group's runs.
    if (const Group *g = openIsGroup() ? _node->store().groups.find(_open.mid(2)) : nullptr; g && g->hasMember(id))
        _messages.refresh();
}

void NodeModel::_searchAgainSoon()
{
    if (!_searchAgain.isActive()) _searchAgain.start();
}

bool NodeModel::isNamedAfterMachine() const
{
    // Being static, the host name is looked up once per process; a machine renamed meanwhile is
    // noticed after a restart.
    static const QString host = QHostInfo::localHostName();
    return namedAfterMachine(ownName(), host);
}

QString NodeModel::addressesText() const
{
    QStringList lines;
    for (const QString &a : localAddresses()) lines << a + QLatin1Char(':') + QString::number(_node->port());
    return lines.join(QLatin1Char('\n'));
}

// Creates the folder when it is missing, so a caller can open the returned path even before
// anything was downloaded.
QString NodeModel::downloadsFolder() const
{
    const QString folder = _node->downloadDir();
    QDir().mkpath(folder);
    return folder;
}

// Returns an empty string on success and the text to show on failure. The exception is turned into
// text here because it must not travel on into the QML engine that made the call.
QString NodeModel::rename(const QString &name)
{
    try {
        _node->rename(name);
    } catch (...) {
        return errorText(std::current_exception());
    }
    return {};
}

// Besides building the address, this records the file for the image provider, which knows a
// picture only through _avatarFiles. That has to happen before the address is returned, since the
// view may load it at once. A person without a picture gets an empty address, and the old entry is
// removed.
QString NodeModel::avatarUrl(const QString &id) const
{
    const std::optional<QString> file = _node->avatarFor(id);
    _avatarFiles->set(id, file);
    if (!file) return {};
    // The hash in the address makes every view load a changed picture afresh.
    std::optional<QString> version;
    if (id == ownId())
        version = _node->avatarHash();
    else if (auto p = _node->peer(id))
        version = p->contact->av;
    return QStringLiteral("image://avatar/") + id + QLatin1Char('/') + version.value_or(QStringLiteral("0"));
}

// Reads at most 64 MiB and has the bytes turned into a PNG. A file that cannot be opened and one
// that is no usable picture give the same message. An empty answer means the picture was read;
// storing it goes on in the background.
QString NodeModel::setAvatarFromFile(const QString &path)
{
    QFile f(path);
    const std::optional<QByteArray> png = f.open(QIODevice::ReadOnly) ? makeAvatarPng(f.read(64 * 1024 * 1024)) : std::nullopt;
    if (!png) return QStringLiteral("Không đọc được ảnh này");
    startDetached(_node->setAvatar(*png), QStringLiteral("đổi ảnh đại diện"));
    return {};
}

void NodeModel::removeAvatar() { startDetached(_node->setAvatar(std::nullopt), QStringLiteral("bỏ ảnh đại diện")); }

void NodeModel::refreshNetwork() { startDetached(_node->refreshNetwork(), QStringLiteral("làm mới kết nối mạng")); }

void NodeModel::setOnboarded()
{
    AppSettings s = _node->settings();
    // Already set, there is nothing to save, so repeated calls do not apply the settings again.
    if (s.onboarded) return;
    s.onboarded = true;
    startDetached(_node->applySettings(s), QStringLiteral("lưu cài đặt"));
}

// Connects to a typed "host:port" and reports through the callback. Its first argument is
// "invalid" for an address that does not parse, otherwise "ok", "self" or "failed", followed by
// the peer id, the name, the address tried and the problem text. On failure, peer id and name are
// empty.
void NodeModel::connectTo(const QString &address, const QJSValue &done)
{
    const std::optional<HostPort> target = parseHostPort(address);
    QJSValue callback = done;
    if (!target) {
        callback.call({QJSValue(QStringLiteral("invalid"))});
        return;
    }
    // Node, target and callback are passed as parameters and not captured: a coroutine copies its
    // parameters into its frame, while captures would be gone with the temporary lambda after the
    // first suspension. The other coroutine lambdas in NodeModel follow the same rule.
    startDetached([](ChatNode *node, HostPort to, QJSValue cb) -> QCoro::Task<void> {
        QString problem, peerId, name;
        bool self = false;
        try {
            QCoro::Task<std::shared_ptr<PeerState>> connecting = node->connectTo(to.host, to.port);
            const std::shared_ptr<PeerState> p = co_await connecting;
            peerId = p->id();
            name = p->contact->name;
        } catch (const HandshakeException &e) {
            // The handshake tells when the address was this very machine.
            self = e.message() == QLatin1String("Connected to self");
            problem = e.text();
        } catch (...) {
            problem = errorText(std::current_exception());
        }
        const QString result = problem.isEmpty() ? QStringLiteral("ok") : self ? QStringLiteral("self") : QStringLiteral("failed");
        cb.call({QJSValue(result), QJSValue(peerId),
                 QJSValue(name), QJSValue(to.host + QLatin1Char(':') + QString::number(to.port)), QJSValue(problem)});
    }(_node, *target, callback), QStringLiteral("kết nối theo IP"));
}

// A conversation the node does not list has no title, so the fingerprint of its id stands in.
QString NodeModel::conversationTitle(const QString &id) const
{
    for (const Conversation &c : _node->conversations())
        if (c.id == id) return c.title();
    return fingerprint(id);
}

// Needs both a stored group and our own id among its members; a group still in the store after we
// left or were removed therefore answers false.
bool NodeModel::isActiveGroup(const QString &id) const
{
    if (!isGroupConversation(id)) return false;
    const Group *g = _node->store().groups.find(id.mid(2));
    return g && g->members.contains(ownId());
}

// Hands the settings form a detached copy to edit. Nothing is applied until saveSettings() gets
// the map back, so the keys have to match those settingsFromDraft() reads. The port travels as
// text because that is what the field holds and what gets checked later.
QVariantMap NodeModel::settingsDraft() const
{
    const AppSettings &s = _node->settings();
    return {{"bridgeEnabled", s.bridgeEnabled},   {"bridgeHost", s.bridgeHost},
            {"bridgePort", QString::number(s.bridgePort)}, {"bridgeToken", s.bridgeToken},
            {"notifications", s.notifications},   {"startMinimised", s.startMinimised},
            {"updateUrl", s.updateUrl},           {"autoCheckUpdates", s.autoCheckUpdates},
            {"autoLockMinutes", s.autoLockMinutes}, {"lockWhenHidden", s.lockWhenHidden},
            {"reachPolicy", reachRuleName(s.reachPolicy)}};
}

// Checks the edited draft and applies it. The callback gets an empty string once the settings are
// applied, the port message at once when the draft is refused and nothing was changed, or the
// reason when applying failed. A caller may leave the callback out.
void NodeModel::saveSettings(const QVariantMap &draft, const QJSValue &done)
{
    const QJSValue callback = done;
    const std::function<void(QString)> answer = [callback](const QString &problem) {
        QJSValue cb = callback;
        if (cb.isCallable()) cb.call({QJSValue(problem)});
    };
    const std::optional<AppSettings> next = settingsFromDraft(_node->settings(), draft);
    if (!next) {
        answer(QStringLiteral("Cổng phải là một số từ 1 đến 65535."));
        return;
    }
    startDetached([](ChatNode *node, AppSettings s, std::function<void(QString)> reply) -> QCoro::Task<void> {
        QString problem;
        try {
            QCoro::Task<void> applying = node->applySettings(std::move(s));
            co_await applying;
        } catch (...) {
            problem = QStringLiteral("Chưa lưu được cài đặt: %1").arg(errorText(std::current_exception()));
        }
        reply(problem);
    }(_node, *next, answer), QStringLiteral("lưu cài đặt"));
}

QVariantList NodeModel::versionsAround() const
{
    QVariantList out;
    for (const auto &[version, count] : _node->versionsAround())
        out.append(QVariantMap {{"version", version}, {"count", count}});
    return out;
}

// Goes by the blocked ids in the settings, not by the known peers. An id without a peer is still
// listed, as "Người lạ" with its fingerprint, so it can be unblocked too.
QVariantList NodeModel::blockedPeers() const
{
    QVariantList out;
    for (const QString &id : _node->settings().blocked) {
        const auto p = _node->peer(id);
        out.append(QVariantMap {{"id", id}, {"name", p ? p->contact->name : QStringLiteral("Người lạ")},
                                {"fingerprint", fingerprint(id)}});
    }
    return out;
}

// The callback runs after the node has finished unblocking. If that throws, the callback is
// skipped and the exception goes on to startDetached().
void NodeModel::unblock(const QString &id, const QJSValue &done)
{
    startDetached([](ChatNode *node, QString peer, QJSValue cb) -> QCoro::Task<void> {
        QCoro::Task<void> unblocking = node->unblock(peer);
        co_await unblocking;
        if (cb.isCallable()) cb.call();
    }(_node, id, done), QStringLiteral("bỏ chặn"));
}

// Sets the password that LockGate asks for. Both entries must be equal and at least 4 characters
// long, or the callback gets the message at once. Otherwise a hash and a salt are made from the
// password, these are stored in the settings, and the callback gets an empty string or the reason
// for the failure.
void NodeModel::setAppPassword(const QString &password, const QString &repeated, const QJSValue &done)
{
    const QJSValue callback = done;
    if (password.size() < 4 || password != repeated) {
        QJSValue cb = callback;
        if (cb.isCallable()) cb.call({QJSValue(QStringLiteral("Mật khẩu phải từ 4 ký tự và hai ô phải giống nhau"))});
        return;
    }
    startDetached([](ChatNode *node, QString p, QJSValue cb) -> QCoro::Task<void> {
        QString problem;
        try {
            QCoro::Task<AppLock::Verifier> creating = AppLock::create(p);
            const AppLock::Verifier v = co_await creating;
            // The settings are copied after the wait, not before it. A copy taken earlier would
            // undo any setting saved while the hash was being made.
            AppSettings s = node->settings().copy();
            s.lockHash = v.hash;
            s.lockSalt = v.salt;
            QCoro::Task<void> applying = node->applySettings(std::move(s));
            co_await applying;
        } catch (...) {
            problem = QStringLiteral("Chưa lưu được mật khẩu: %1").arg(errorText(std::current_exception()));
        }
        if (cb.isCallable()) cb.call({QJSValue(problem)});
    }(_node, password, callback), QStringLiteral("đặt mật khẩu"));
}

// Clears the hash and the salt together. LockGate asks the node's settings each time it needs to
// know whether a lock is set, so it needs no separate notice.
void NodeModel::removeAppPassword()
{
    AppSettings s = _node->settings().copy();
    s.lockHash.clear();
    s.lockSalt.clear();
    startDetached(_node->applySettings(std::move(s)), QStringLiteral("bỏ mật khẩu"));
}

QString NodeModel::bridgeStatus() const
{
    const BridgeClient *client = _node->bridgeClient();
    // A missing client counts as off. The failed branch may therefore use the pointer unchecked:
    // that state can only have come from a client.
    switch (client ? client->state() : BridgeState::off) {
    case BridgeState::off: return QStringLiteral("Đang tắt");
    case BridgeState::connecting: return QStringLiteral("Đang kết nối…");
    case BridgeState::online: return QStringLiteral("Đã kết nối ") + _node->bridgeWhere();
    case BridgeState::failed: return bridgeFailureAdvice(client->lastError());
    }
    return {};
}

QString NodeModel::bridgeError() const
{
    const BridgeClient *client = _node->bridgeClient();
    return client && client->lastError() ? client->lastError()->trimmed() : QString();
}

QString NodeModel::bridgeAdvice() const
{
    const BridgeClient *client = _node->bridgeClient();
    return bridgeFailureAdvice(client ? client->lastError() : std::nullopt);
}

// The result has one of two shapes: "found" false with the problem to show, or "found" true with
// the id, name and fingerprint. The view has to look at "found" first, as the other keys are
// absent in the other case.
QVariantMap NodeModel::parseAddress(const QString &text) const
{
    const PeerAddress a = parsePeerAddress(text, ownId());
    if (!a.found()) return {{"found", false}, {"problem", a.problem}};
    return {{"found", true}, {"id", *a.id}, {"name", a.name.value_or(QString())}, {"fingerprint", fingerprint(*a.id)}};
}

void NodeModel::addKnownPerson(const QString &id, const QString &name)
{
    _node->addContact(id, name.trimmed());
}

namespace {
// Changes a group cannot take (512 members, the last version) are refused by the node; the
// window stays and the log says why.
template<typename F>
auto guardedGroupChange(F &&change) -> decltype(change())
{
    try {
        return change();
    } catch (...) {
        AppLog::warn(QStringLiteral("Không đổi được nhóm: %1").arg(errorText(std::current_exception())));
        // Gives an empty value of whatever type the change returns: an empty QString for
        // createGroup(), nothing for the changes that return void. One template thus serves both.
        return decltype(change())();
    }
}
} // namespace

// Returns the new group's conversation id, ready to be opened, or an empty string when the node
// refused.
QString NodeModel::createGroup(const QString &name, const QStringList &ids)
{
    return guardedGroupChange([&] { return _node->createGroup(name, ids).conversationId(); });
}

// Lists the people who can be picked for a group. For an existing group its members are left out;
// with an empty or direct conversation id nobody is, which suits a group still to be created. The
// filter matches anywhere in the name and ignores case.
QVariantList NodeModel::pickCandidates(const QString &filter, const QString &groupConversation) const
{
    const std::optional<Group> g = isGroupConversation(groupConversation) ? _node->group(groupConversation.mid(2)) : std::nullopt;
    const QString needle = filter.toLower();
    const qint64 now = clock::nowMs();
    QVariantList out;
    for (const auto &p : _node->peers()) {
        if (g && g->hasMember(p->id())) continue;
        if (!needle.isEmpty() && !p->contact->name.toLower().contains(needle)) continue;
        out.append(QVariantMap {{"id", p->id()}, {"name", p->contact->name}, {"fingerprint", fingerprint(p->id())},
                                {"online", p->online(now)}});
    }
    return out;
}

// Describes a group for its details view, joined or only offered as a request. Joined groups are
// looked up first, then the requests; an id found in neither gives just "found" false.
QVariantMap NodeModel::groupDetails(const QString &groupConversation) const
{
    std::optional<Group> g = isGroupConversation(groupConversation) ? _node->group(groupConversation.mid(2)) : std::nullopt;
    if (!g && isGroupConversation(groupConversation)) g = _node->_groupChat().request(groupConversation.mid(2));
    if (!g) return {{"found", false}};
    const QString me = ownId();
    const bool creator = g->creator == me;
    const bool active = _node->isActiveGroup(*g) && _node->group(g->id); // a request takes no changes
    struct Member {
        QString id, name;
    };
    std::vector<Member> members;
    // Names are resolved before sorting, as the order goes by the name shown and not by the id.
    // Case is ignored, and equal names keep the order of the member list.
    for (const auto &[id, _] : g->members.entries()) members.push_back({id, _node->memberName(id)});
    std::stable_sort(members.begin(), members.end(), [](const Member &a, const Member &b) { return a.name.toLower() < b.name.toLower(); });
    const qint64 now = clock::nowMs();
    QVariantList rows;
    for (const Member &m : members) {
        const auto p = _node->peer(m.id);
        const bool you = m.id == me;
        // "canRemove" is true only for the creator of an active group and never on our own row;
        // going out of a group oneself is leaveGroup(). We count as online without a lookup.
        rows.append(QVariantMap {
            {"id", m.id},
            {"name", m.name},
            {"title", you ? m.name + QStringLiteral(" (bạn)") : m.name},
            {"subtitle", m.id == g->creator ? QStringLiteral("Trưởng nhóm · ") + fingerprint(m.id) : fingerprint(m.id)},
            {"you", you},
            {"online", you || (p && p->online(now))},
            {"canRemove", creator && active && !you},
        });
    }
    return {{"found", true}, {"name", g->name}, {"active", active}, {"creator", creator}, {"members", rows}};
}

void NodeModel::addGroupMembers(const QString &groupConversation, const QStringList &ids)
{
    if (isGroupConversation(groupConversation) && !ids.isEmpty())
        guardedGroupChange([&] { _node->addGroupMembers(groupConversation.mid(2), ids); });
}

void NodeModel::removeGroupMember(const QString &groupConversation, const QString &peerId)
{
    if (isGroupConversation(groupConversation)) guardedGroupChange([&] { _node->removeGroupMember(groupConversation.mid(2), peerId); });
}

void NodeModel::renameGroup(const QString &groupConversation, const QString &name)
{
    if (isGroupConversation(groupConversation)) guardedGroupChange([&] { _node->renameGroup(groupConversation.mid(2), name); });
}

void NodeModel::leaveGroup(const QString &groupConversation)
{
    if (isGroupConversation(groupConversation)) guardedGroupChange([&] { _node->leaveGroup(groupConversation.mid(2)); });
}

QString NodeModel::exportName(const QString &title) const { return exportFileName(title); }

// The callback gets two strings, the path written and the problem. One of them is always empty: a
// failure leaves the path unset, a success the problem.
void NodeModel::exportConversation(const QString &id, const QString &path, const QJSValue &done)
{
    startDetached([](ChatNode *node, QString conversation, QString path, QJSValue cb) -> QCoro::Task<void> {
        QString written, problem;
        try {
            QCoro::Task<QString> exporting = node->exportConversation(conversation, path);
            written = co_await exporting;
        } catch (...) {
            problem = errorText(std::current_exception());
        }
        cb.call({QJSValue(written), QJSValue(problem)});
    }(_node, id, path, done), QStringLiteral("xuất lịch sử"));
}

void NodeModel::setSearchText(const QString &text)
{
    _searchText = text;
    ChatNode *node = _node;
    _conversations.setSearch(text, _searchCache.hits(text, node->store().revision(),
                                                     [node](const QString &q) { return node->search(q); }));
    _contacts.refresh(text);
    Q_EMIT searchChanged();
    Q_EMIT countsChanged();
}

// Looks for a group's name in the store, then among the requests, and falls back to "Nhóm". A
// direct conversation shows the contact's name, or the fingerprint while there is no such peer.
QString NodeModel::headerTitle() const
{
    if (_open.isEmpty()) return {};
    if (openIsGroup()) {
        const Group *g = _node->store().groups.find(_open.mid(2));
        if (!g)
            if (const auto request = _node->_groupChat().request(_open.mid(2))) return request->name;
        return g ? g->name : QStringLiteral("Nhóm");
    }
    auto p = _node->peer(_open);
    return p ? p->contact->name : fingerprint(_open);
}

QString NodeModel::headerStatus() const
{
    if (_open.isEmpty()) return {};
    if (openIsGroup()) {
        // Requests are asked about first, because such a group is not joined yet and would
        // otherwise get an empty line or a wrong membership text.
        if (const auto request = _node->_groupChat().request(_open.mid(2)))
            return QStringLiteral("Lời mời vào nhóm · %1 thành viên").arg(request->members.size());
        const std::optional<Group> g = _node->group(_open.mid(2));
        if (!g) return {};
        if (!_node->isActiveGroup(*g)) return QStringLiteral("Bạn không còn là thành viên của nhóm này");
        const qint64 now = clock::nowMs();
        int online = 0;
        for (const auto &[id, _] : g->members.entries()) {
            // We are left out of the online count but not out of the member count. Five members
            // with two of the others online read "5 thành viên, 2 người đang trực tuyến"; with
            // nobody else online only the first half is shown.
            if (id == ownId()) continue;
            const auto p = _node->peer(id);
            online += p && p->online(now) ? 1 : 0;
        }
        const QString count = QString::number(g->members.size()) + QStringLiteral(" thành viên");
        return online == 0 ? count : count + QStringLiteral(", %1 người đang trực tuyến").arg(online);
    }
    auto p = _node->peer(_open);
    // Blocking and contact permission go by id and are known without a peer. When there is none,
    // the channel and presence fields keep their defaults.
    PeerStatus s;
    s.blocked = _node->isBlocked(_open);
    s.canContact = _node->canContact(_open);
    if (p) {
        s.channelOpen = p->connected();
        s.relayed = s.channelOpen && p->channel->isRelayed();
        s.online = p->online(clock::nowMs());
        s.remoteOnly = p->remoteOnly();
    }
    return peerStatusLine(s);
}

bool NodeModel::headerOnline() const
{
    auto p = _open.isEmpty() ? nullptr : _node->peer(_open);
    return p && p->online(clock::nowMs());
}

bool NodeModel::canSend() const
{
    if (_open.isEmpty()) return false;
    if (openIsGroup()) return isActiveGroup(_open) || openIsRequest(); // writing takes a request up
    // For a direct conversation only a block prevents sending; whether the person is online plays
    // no part here.
    return !_node->isBlocked(_open);
}

// Empty unless the open conversation is a group request. The fingerprint is shown next to the
// name, since a name alone does not tell a stranger from someone else called the same.
QString NodeModel::requestText() const
{
    const auto g = openIsGroup() ? _node->_groupChat().request(_open.mid(2)) : std::nullopt;
    if (!g) return {};
    const QString name = _node->memberName(g->by);
    return QStringLiteral("%1 (mã %2) đã thêm bạn vào nhóm. Bạn chưa từng trò chuyện với người này, nên nhóm chưa báo "
                          "tin cho bạn. Nhắn vào nhóm hoặc bấm \"Tham gia\" để nhận tin như mọi nhóm khác.")
        .arg(name, fingerprint(g->by));
}

void NodeModel::toggleRequests()
{
    _conversations.setRequestsOpen(!_conversations.requestsOpen());
    Q_EMIT countsChanged();
}

bool NodeModel::acceptRequest()
{
    if (!openIsRequest()) return false;
    const bool taken = _node->_groupChat().acceptRequest(_open.mid(2));
    Q_EMIT headerChanged();
    return taken;
}

void NodeModel::declineRequest()
{
    if (!openIsRequest()) return;
    // The id is copied before close() changes _open. Closing comes before declining, so the view
    // is not left on a request that no longer exists.
    const QString gid = _open.mid(2);
    close();
    _node->_groupChat().declineRequest(gid);
}

void NodeModel::blockRequester()
{
    // Holds its own copy of the group, so the requester's id is still there after close() and
    // after the request is gone. Declining covers the requests from this person; the block that
    // follows runs in the background.
    const auto g = openIsGroup() ? _node->_groupChat().request(_open.mid(2)) : std::nullopt;
    if (!g) return;
    close();
    _node->_groupChat().declineRequestsFrom(g->by);
    startDetached(_node->block(g->by), QStringLiteral("chặn"));
}

int NodeModel::onlineCount() const
{
    const qint64 now = clock::nowMs();
    int n = 0;
    for (const auto &p : _node->peerTable()) n += p->online(now) && !_node->store().removed.contains(p->id()) ? 1 : 0;
    return n;
}

void NodeModel::open(const QString &conversationId)
{
    if (conversationId == _open) return;
    _open = conversationId;
    _messages.setConversation(conversationId);
    if (!_open.isEmpty()) _node->markRead(_open);
    ++_historyRevision;
    Q_EMIT openChanged();
    Q_EMIT headerChanged();
    Q_EMIT historyChanged();
}

QString NodeModel::sendProblem(const QString &text)
{
    // Counts after trimming, as sendText() sends the trimmed text. The size is in UTF-16 units, so
    // many emoji count as two.
    if (text.trimmed().size() > kMaxText)
        return QStringLiteral("Tin nhắn quá dài: tối đa %1 ký tự, hiện có %2. Hãy chia thành nhiều tin.")
            .arg(kMaxText)
            .arg(text.trimmed().size());
    return {};
}

// Sends to the open conversation and returns a message for the user, or an empty string when there
// is nothing to say. Empty does not prove a message went out: blank text, no open conversation and
// one that cannot be written to end the same way, and a direct message is still on its way in the
// background. The length is checked before a request is accepted, so a text that is too long does
// not join the group.
QString NodeModel::sendText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || _open.isEmpty() || !canSend()) return {};
    const QString problem = sendProblem(trimmed);
    if (!problem.isEmpty()) return problem;
    if (openIsRequest() && !acceptRequest()) return QStringLiteral("Không tham gia được nhóm: bạn đã có 500 nhóm.");
    if (openIsGroup()) {
        _node->sendGroupText(_open.mid(2), trimmed);
        return {};
    }
    startDetached([](ChatNode *node, QString to, QString t) -> QCoro::Task<void> {
        QCoro::Task<ChatItem> sending = node->sendText(to, t);
        co_await sending;
    }(_node, _open, trimmed), QStringLiteral("gửi tin"));
    return {};
}

void NodeModel::recall(const QString &itemId) { startDetached(_node->recall(_open, itemId), QStringLiteral("thu hồi tin")); }
void NodeModel::deleteLocally(const QString &itemId)
{
    _deleted.reset();
    if (const ChatItem *item = _node->_find(_open, itemId)) _deleted = {{*item, _node->positionOf(_open, itemId)}};
    startDetached(_node->deleteLocally(_open, itemId), QStringLiteral("xóa tin"));
}

void NodeModel::undoDelete()
{
    if (const auto deleted = std::exchange(_deleted, std::nullopt)) _node->restoreLocally(deleted->first, deleted->second);
}
void NodeModel::retry(const QString &itemId) { startDetached(_node->retry(_open, itemId), QStringLiteral("gửi lại tin")); }

std::function<void()> NodeModel::_noticeLater(const QString &text)
{
    return [self = QPointer<NodeModel>(this), text] {
        if (self) Q_EMIT self->notice(text);
    };
}

void NodeModel::fileAction(const QString &itemId, const QString &action)
{
    const ChatItem *item = _node->_find(_open, itemId);
    if (!item || !item->file) return;
    if (action == QLatin1String("accept")) startDetached(_node->acceptFile(_open, itemId), QStringLiteral("nhận file"));
    else if (action == QLatin1String("decline")) startDetached(_node->declineFile(_open, itemId), QStringLiteral("từ chối file"));
    else if (action == QLatin1String("cancel")) startDetached(_node->cancelTransfer(_open, itemId), QStringLiteral("hủy truyền file"));
    else if (action == QLatin1String("retry")) retry(itemId);
    else if (action == QLatin1String("open") && item->file->path)
        openPath(*item->file->path, _noticeLater(QStringLiteral("Máy này chưa có chương trình nào mở được \"%1\". Bấm \"Mở thư mục\" "
                                                                "để tìm file rồi mở bằng chương trình khác.").arg(item->file->name)));
    else if (action == QLatin1String("reveal") && item->file->path)
        revealPath(*item->file->path, _noticeLater(QStringLiteral("Máy này chưa có chương trình quản lý file để mở thư mục. File nằm ở: %1")
                                                       .arg(QDir::toNativeSeparators(*item->file->path))));
    else if (action == QLatin1String("download") && openIsGroup())
        startDetached(_node->downloadGroupFile(_open.mid(2), itemId), QStringLiteral("tải file nhóm"));
}

// Collects the open conversation's media of one kind, grouped by month for display. An unknown
// kind or no open conversation gives an empty list.
QVariantList NodeModel::media(const QString &kind) const
{
    static const QHash<QString, MediaKind> kinds {{"image", MediaKind::image}, {"video", MediaKind::video},
                                                  {"link", MediaKind::link}, {"file", MediaKind::file}};
    if (_open.isEmpty() || !kinds.contains(kind)) return {};
    const QList<MediaEntry> entries = _node->media(_open, kinds.value(kind));
    QList<qint64> times;
    // groupByMonth() sees only these times and answers with positions in the list, which are used
    // below to index `entries`. Both lists must keep the same order and length.
    for (const MediaEntry &e : entries) times << e.item.ts;
    QVariantList groups;
    for (const MediaGroup &g : groupByMonth(times)) {
        QVariantList rows;
        for (int i : g.entries) {
            const MediaEntry &e = entries[i];
            const ChatItem &item = e.item;
            const QString sender = item.out ? QStringLiteral("Bạn") : _node->memberName(item.peer, item.author.value_or(item.peer));
            const QString time = formatTime(QDateTime::fromMSecsSinceEpoch(item.ts));
            // Only a file that is really here counts as local.
            const QString local = item.file && item.file->path && QFileInfo::exists(*item.file->path) ? *item.file->path : QString();
            const QString name = item.file ? item.file->name : QString();
            const QString size = item.file ? formatSize(item.file->size) : QString();
            rows.append(QVariantMap {
                {"itemId", item.id},
                {"name", name},
                {"size", size},
                {"sender", sender},
                {"time", time},
                {"local", local},
                {"url", local.isEmpty() ? QString() : QUrl::fromLocalFile(local).toString()},
                {"link", e.link},
                {"tip", name + QLatin1Char('\n') + size + QStringLiteral(" · ") + time},
            });
        }
        groups.append(QVariantMap {{"label", g.label}, {"count", int(rows.size())}, {"entries", rows}});
    }
    return groups;
}

void NodeModel::fetchFile(const QString &itemId)
{
    if (_open.isEmpty()) return;
    if (openIsGroup()) startDetached(_node->downloadGroupFile(_open.mid(2), itemId), QStringLiteral("tải file nhóm"));
    else startDetached(_node->acceptFile(_open, itemId), QStringLiteral("nhận file"));
}

// Sends dropped or chosen files to the open conversation. The returned text covers only what is
// known at once; a file that fails later is written to the log.
QString NodeModel::sendFiles(const QVariantList &paths)
{
    if (_open.isEmpty() || !canSend()) return {};
    QStringList files;
    for (const QVariant &p : paths) {
        const QUrl url = p.toUrl();
        // Both file URLs and plain paths are accepted: whatever is not a local-file URL is taken
        // as a path, just as it was given.
        const QString path = url.isLocalFile() ? url.toLocalFile() : p.toString();
        if (QFileInfo(path).isFile()) files << path; // folders are skipped
    }
    // The message appears only when something was given and none of it was a file. With files and
    // folders mixed, the files go out and the folders are passed over.
    if (files.isEmpty()) return paths.isEmpty() ? QString() : QStringLiteral("Chỉ gửi được file, không gửi được cả thư mục");
    if (openIsRequest() && !acceptRequest()) return QStringLiteral("Không tham gia được nhóm: bạn đã có 500 nhóm.");
    // One after the other, in the order given.
    [](ChatNode *node, QString conversation, QStringList files) -> QCoro::Task<void> {
        for (const QString &f : files) {
            // The try sits inside the loop, so one file that fails does not keep the following
            // ones from being sent. The conversation id is the coroutine's own copy, so opening
            // another conversation meanwhile does not redirect the rest.
            try {
                if (isGroupConversation(conversation)) {
                    QCoro::Task<std::optional<ChatItem>> posting = node->sendGroupFile(conversation.mid(2), f);
                    co_await posting;
                } else {
                    QCoro::Task<ChatItem> sending = node->sendFile(conversation, f);
                    co_await sending;
                }
            } catch (...) {
                AppLog::warn(QStringLiteral("Không gửi được file: %1").arg(errorText(std::current_exception())));
            }
        }
    }(_node, _open, files);
    return {};
}

// Runs after each change of the node, so a message arriving in the open conversation is marked
// read only if the window is seen. Without a registered visibility check it counts as seen. The
// test for 0 unread avoids calling markRead() on changes that brought nothing new.
void NodeModel::markReadIfSeen()
{
    if (_open.isEmpty() || _node->unread(_open) == 0) return;
    if (!_visible || _visible()) _node->markRead(_open);
}

void NodeModel::setPinned(const QString &id, bool on) { startDetached(_node->setPinned(id, on), QStringLiteral("ghim")); }
void NodeModel::setMuted(const QString &id, bool on) { startDetached(_node->setMuted(id, on), QStringLiteral("tắt thông báo")); }

void NodeModel::markUnread(const QString &id)
{
    // Closed first, or it would be marked read again at once.
    if (id == _open) close();
    _node->markUnread(id);
}

void NodeModel::setHidden(const QString &id, bool on) { startDetached(_node->setHidden(id, on), QStringLiteral("ẩn khỏi danh sách")); }

void NodeModel::deleteConversation(const QString &id)
{
    // Closed before the deletion starts, so the view does not stay on a conversation that is being
    // removed.
    if (id == _open) close();
    startDetached(_node->deleteConversation(id), QStringLiteral("xóa cuộc trò chuyện"));
}

void NodeModel::block(const QString &id) { startDetached(_node->block(id), QStringLiteral("chặn")); }

} // namespace palvero::ui
