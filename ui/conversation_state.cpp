#include "ui/conversation_state.h"

#include "base/app_log.h"
#include "base/async.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "store/store.h"
#include "ui/chat_logic.h"
#include "ui/desktop_services.h"
#include "ui/shell_logic.h"
#include "ui/view_registry.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>

namespace palvero::ui {

ConversationState::ConversationState(ChatNode *node, QObject *parent) : QObject(parent), _node(node), _messages(node)
{
    ChatStore *store = &_node->store();
    connect(store, &ChatStore::itemAdded, this, [this](const QString &c, const QString &i) { _onItem(c, i, ItemEvent::added); });
    connect(store, &ChatStore::itemChanged, this, [this](const QString &c, const QString &i) { _onItem(c, i, ItemEvent::changed); });
    connect(store, &ChatStore::itemRemoved, this, [this](const QString &c, const QString &i) { _onItem(c, i, ItemEvent::removed); });
    connect(store, &ChatStore::conversationChanged, this, [this](const QString &id) {
        if (id != _open) return;
        _messages.refresh();
        _historyMoved();
    });
    connect(_node, &ChatNode::conversationChanged, this, [this](const QString &id) {
        if (id == _open) Q_EMIT headerChanged();
    });
    connect(_node, &ChatNode::changes, this, &ConversationState::headerChanged);
    connect(_node, &ChatNode::requestsChanged, this, [this] {
        if (openIsGroup()) Q_EMIT headerChanged();
    });
    connect(_node, &ChatNode::peerChanged, this, [this](const QString &id) {
        if (id == _open) Q_EMIT headerChanged();
        const std::optional<QString> gid = openGroup();
        if (!gid) return;
        Q_EMIT headerChanged(); // the members online
        // Names shown in the open group's runs.
        if (const Group *g = _node->store().groups.find(*gid); g && g->hasMember(id)) _messages.refresh();
    });
    // Times shown as "5 phút trước" or "Hôm qua" move on without any event.
    _minute.setInterval(60000);
    connect(&_minute, &QTimer::timeout, this, [this] {
        _messages.timePassed();
        Q_EMIT headerChanged();
    });
    _minute.start();
}

ConversationState *ConversationState::create(QQmlEngine *engine, QJSEngine *) { return provided<ConversationState>(engine); }

void ConversationState::_onItem(const QString &conversationId, const QString &itemId, ItemEvent what)
{
    if (conversationId != _open) return;
    if (what == ItemEvent::added) _messages.itemAdded(itemId);
    else if (what == ItemEvent::changed) _messages.itemChanged(itemId);
    else _messages.refresh();
    _historyMoved();
    // The first message to a stranger makes a contact of them; a header reads that.
    if (what != ItemEvent::changed) Q_EMIT headerChanged();
    if (what == ItemEvent::added) markReadIfSeen();
}

void ConversationState::_historyMoved()
{
    ++_historyRevision;
    Q_EMIT historyChanged();
}

std::optional<QString> ConversationState::openGroup() const
{
    if (!openIsGroup()) return std::nullopt;
    return _open.mid(2);
}

bool ConversationState::openIsActiveGroup() const
{
    const std::optional<QString> gid = openGroup();
    const Group *g = gid ? _node->store().groups.find(*gid) : nullptr;
    return g && _node->isActiveGroup(*g);
}

bool ConversationState::openIsRequest() const
{
    const std::optional<QString> gid = openGroup();
    return gid && _node->groupRequest(*gid).has_value();
}

QString ConversationState::headerTitle() const
{
    if (_open.isEmpty()) return {};
    if (const std::optional<QString> gid = openGroup()) {
        const Group *g = _node->store().groups.find(*gid);
        if (!g)
            if (const auto request = _node->groupRequest(*gid)) return request->name;
        return g ? g->name : QStringLiteral("Nhóm");
    }
    auto p = _node->peer(_open);
    return p ? p->contact->name : fingerprint(_open);
}

QString ConversationState::headerStatus() const
{
    if (_open.isEmpty()) return {};
    if (const std::optional<QString> gid = openGroup()) {
        if (const auto request = _node->groupRequest(*gid))
            return QStringLiteral("Lời mời vào nhóm · %1 thành viên").arg(request->members.size());
        const std::optional<Group> g = _node->group(*gid);
        if (!g) return {};
        if (!_node->isActiveGroup(*g)) return QStringLiteral("Bạn không còn là thành viên của nhóm này");
        const qint64 now = clock::nowMs();
        const QString me = _node->identity().id();
        int online = 0;
        for (const auto &[id, _] : g->members.entries()) {
            if (id == me) continue;
            const auto p = _node->peer(id);
            online += p && p->online(now) ? 1 : 0;
        }
        const QString count = QString::number(g->members.size()) + QStringLiteral(" thành viên");
        return online == 0 ? count : count + QStringLiteral(", %1 người đang trực tuyến").arg(online);
    }
    auto p = _node->peer(_open);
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

bool ConversationState::headerOnline() const
{
    auto p = _open.isEmpty() ? nullptr : _node->peer(_open);
    return p && p->online(clock::nowMs());
}

QString ConversationState::requestText() const
{
    const std::optional<QString> gid = openGroup();
    const auto g = gid ? _node->groupRequest(*gid) : std::nullopt;
    if (!g) return {};
    const QString name = _node->memberName(g->by);
    return QStringLiteral("%1 (mã %2) đã thêm bạn vào nhóm. Bạn chưa từng trò chuyện với người này, nên nhóm chưa báo "
                          "tin cho bạn. Nhắn vào nhóm hoặc bấm \"Tham gia\" để nhận tin như mọi nhóm khác.")
        .arg(name, fingerprint(g->by));
}

bool ConversationState::acceptRequest()
{
    if (!openIsRequest()) return false;
    const bool taken = _node->acceptGroupRequest(*openGroup());
    Q_EMIT headerChanged();
    return taken;
}

void ConversationState::declineRequest()
{
    if (!openIsRequest()) return;
    const QString gid = *openGroup();
    close();
    _node->declineGroupRequest(gid);
}

void ConversationState::blockRequester()
{
    const std::optional<QString> gid = openGroup();
    const auto g = gid ? _node->groupRequest(*gid) : std::nullopt;
    if (!g) return;
    close();
    _node->declineGroupRequestsFrom(g->by);
    startDetached(_node->block(g->by), QStringLiteral("chặn"));
}

void ConversationState::open(const QString &conversationId)
{
    if (conversationId == _open) return;
    _open = conversationId;
    _messages.setConversation(conversationId);
    if (!_open.isEmpty()) _node->markRead(_open);
    Q_EMIT openChanged();
    Q_EMIT headerChanged();
    _historyMoved();
}

void ConversationState::recall(const QString &itemId) { startDetached(_node->recall(_open, itemId), QStringLiteral("thu hồi tin")); }

void ConversationState::deleteLocally(const QString &itemId)
{
    _deleted.reset();
    if (const ChatItem *item = _node->store().find(_open, itemId)) _deleted = {{*item, _node->positionOf(_open, itemId)}};
    startDetached(_node->deleteLocally(_open, itemId), QStringLiteral("xóa tin"));
}

void ConversationState::undoDelete()
{
    if (const auto deleted = std::exchange(_deleted, std::nullopt)) _node->restoreLocally(deleted->first, deleted->second);
}

void ConversationState::retry(const QString &itemId) { startDetached(_node->retry(_open, itemId), QStringLiteral("gửi lại tin")); }

std::function<void()> ConversationState::_noticeLater(const QString &text)
{
    return [self = QPointer<ConversationState>(this), text] {
        if (self) Q_EMIT self->notice(text);
    };
}

void ConversationState::fileAction(const QString &itemId, FileAction action)
{
    const ChatItem *item = _node->store().find(_open, itemId);
    if (!item || !item->file) return;
    switch (action) {
    case Accept: startDetached(_node->acceptFile(_open, itemId), QStringLiteral("nhận file")); return;
    case Decline: startDetached(_node->declineFile(_open, itemId), QStringLiteral("từ chối file")); return;
    case Cancel: startDetached(_node->cancelTransfer(_open, itemId), QStringLiteral("hủy truyền file")); return;
    case Retry: retry(itemId); return;
    case Open:
        if (item->file->path)
            openPath(*item->file->path, _noticeLater(QStringLiteral("Máy này chưa có chương trình nào mở được \"%1\". Bấm \"Mở thư mục\" "
                                                                    "để tìm file rồi mở bằng chương trình khác.").arg(item->file->name)));
        return;
    case Reveal:
        if (item->file->path)
            revealPath(*item->file->path, _noticeLater(QStringLiteral("Máy này chưa có chương trình quản lý file để mở thư mục. File nằm ở: %1")
                                                           .arg(QDir::toNativeSeparators(*item->file->path))));
        return;
    case Download:
        if (const std::optional<QString> gid = openGroup())
            startDetached(_node->downloadGroupFile(*gid, itemId), QStringLiteral("tải file nhóm"));
        return;
    }
}

QVariantList ConversationState::media(const QString &kind) const
{
    static const QHash<QString, MediaKind> kinds {{"image", MediaKind::image}, {"video", MediaKind::video},
                                                  {"link", MediaKind::link}, {"file", MediaKind::file}};
    if (_open.isEmpty() || !kinds.contains(kind)) return {};
    const QList<MediaEntry> entries = _node->media(_open, kinds.value(kind));
    QList<qint64> times;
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
            // What is not here can be fetched unless it was turned down or called off: a direct
            // file then has no sender left to ask, and the library says why instead.
            const bool group = isGroupConversation(_open);
            const FileState state = item.file ? item.file->state : FileState::offered;
            const bool fetchable = local.isEmpty() && item.file
                                   && (group || state == FileState::offered || state == FileState::failed || state == FileState::transferring);
            const QString status = local.isEmpty() && item.file && !fetchable ? fileCard(item, group).status : QString();
            rows.append(QVariantMap {
                {"itemId", item.id},
                {"name", name},
                {"size", size},
                {"sender", sender},
                {"time", time},
                {"local", local},
                {"url", local.isEmpty() ? QString() : QUrl::fromLocalFile(local).toString()},
                {"link", e.link},
                {"fetchable", fetchable},
                {"status", status},
                {"tip", name + QLatin1Char('\n') + size + QStringLiteral(" · ") + time},
            });
        }
        groups.append(QVariantMap {{"label", g.label}, {"count", int(rows.size())}, {"entries", rows}});
    }
    return groups;
}

void ConversationState::fetchFile(const QString &itemId)
{
    if (_open.isEmpty()) return;
    if (const std::optional<QString> gid = openGroup()) startDetached(_node->downloadGroupFile(*gid, itemId), QStringLiteral("tải file nhóm"));
    else startDetached(_node->acceptFile(_open, itemId), QStringLiteral("nhận file"));
}

void ConversationState::markReadIfSeen()
{
    if (_open.isEmpty() || _node->unread(_open) == 0) return;
    if (!_visible || _visible()) _node->markRead(_open);
}

Composer::Composer(ChatNode *node, ConversationState *conversation, QObject *parent)
    : QObject(parent), _node(node), _conversation(conversation)
{
    connect(conversation, &ConversationState::openChanged, this, &Composer::canSendChanged);
    connect(conversation, &ConversationState::headerChanged, this, &Composer::canSendChanged);
}

Composer *Composer::create(QQmlEngine *engine, QJSEngine *) { return provided<Composer>(engine); }

bool Composer::canSend() const
{
    const QString open = _conversation->openId();
    if (open.isEmpty()) return false;
    // Writing into a request takes it up.
    if (_conversation->openIsGroup()) return _conversation->openIsActiveGroup() || _conversation->openIsRequest();
    return !_node->isBlocked(open);
}

QString Composer::sendProblem(const QString &text)
{
    if (text.trimmed().size() > kMaxText)
        return QStringLiteral("Tin nhắn quá dài: tối đa %1 ký tự, hiện có %2. Hãy chia thành nhiều tin.")
            .arg(kMaxText)
            .arg(text.trimmed().size());
    return {};
}

QString Composer::sendText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !canSend()) return {};
    const QString problem = sendProblem(trimmed);
    if (!problem.isEmpty()) return problem;
    if (_conversation->openIsRequest() && !_conversation->acceptRequest())
        return QStringLiteral("Không tham gia được nhóm: bạn đã có 500 nhóm.");
    if (const std::optional<QString> gid = _conversation->openGroup()) {
        _node->sendGroupText(*gid, trimmed);
        return {};
    }
    startDetached([](ChatNode *node, QString to, QString t) -> QCoro::Task<void> {
        QCoro::Task<ChatItem> sending = node->sendText(to, t);
        co_await sending;
    }(_node, _conversation->openId(), trimmed), QStringLiteral("gửi tin"));
    return {};
}

QString Composer::sendFiles(const QVariantList &paths)
{
    if (!canSend()) return {};
    QStringList files;
    for (const QVariant &p : paths) {
        const QUrl url = p.toUrl();
        const QString path = url.isLocalFile() ? url.toLocalFile() : p.toString();
        if (QFileInfo(path).isFile()) files << path; // folders are skipped
    }
    if (files.isEmpty()) return paths.isEmpty() ? QString() : QStringLiteral("Chỉ gửi được file, không gửi được cả thư mục");
    if (_conversation->openIsRequest() && !_conversation->acceptRequest())
        return QStringLiteral("Không tham gia được nhóm: bạn đã có 500 nhóm.");
    // One after the other, in the order given.
    [](ChatNode *node, QString conversation, std::optional<QString> group, QStringList files) -> QCoro::Task<void> {
        for (const QString &f : files) {
            try {
                if (group) {
                    QCoro::Task<std::optional<ChatItem>> posting = node->sendGroupFile(*group, f);
                    co_await posting;
                } else {
                    QCoro::Task<ChatItem> sending = node->sendFile(conversation, f);
                    co_await sending;
                }
            } catch (...) {
                qCWarning(lcScreens).noquote() << QStringLiteral("Không gửi được file: %1").arg(errorText(std::current_exception()));
            }
        }
    }(_node, _conversation->openId(), _conversation->openGroup(), files);
    return {};
}

bool ConversationState::openCanContact() const { return !_open.isEmpty() && !openIsGroup() && _node->canContact(_open); }
bool ConversationState::stranger() const { return !_open.isEmpty() && !openIsGroup() && _node->isStranger(_open); }

} // namespace palvero::ui
