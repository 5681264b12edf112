#include "ui/home_state.h"

#include "base/async.h"
#include "base/clock.h"
#include "node/chat_node.h"
#include "store/peer_address.h"
#include "store/store.h"
#include "ui/conversation_state.h"
#include "ui/shell_logic.h"
#include "ui/view_registry.h"

namespace palvero::ui {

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

HomeState::HomeState(ChatNode *node, ConversationState *conversation, QObject *parent)
    : QObject(parent), _node(node), _conversation(conversation), _conversations(node), _contacts(node)
{
    ChatStore *store = &_node->store();
    const auto onItem = [this](bool added) {
        return [this, added](const QString &c, const QString &) {
            _conversations.updateConversation(c);
            if (added) _searchAgainSoon();
        };
    };
    connect(store, &ChatStore::itemAdded, this, onItem(true));
    connect(store, &ChatStore::itemChanged, this, onItem(false));
    connect(store, &ChatStore::itemRemoved, this, onItem(true));
    connect(_node, &ChatNode::conversationChanged, this, &HomeState::_onConversation);
    connect(_node, &ChatNode::peerChanged, this, [this](const QString &id) {
        _contacts.updatePeer(id);
        _conversations.updateConversation(id);
    });
    connect(_node, &ChatNode::requestsChanged, this, [this] { _conversations.refreshRequests(); });
    connect(_node, &ChatNode::changes, this, &HomeState::bannersChanged);
    connect(&_conversations, &ConversationListModel::countsChanged, this, &HomeState::countsChanged);
    connect(&_contacts, &ContactListModel::countsChanged, this, &HomeState::countsChanged);
    // A burst of changes (a search's items) is looked at once.
    _searchAgain.setSingleShot(true);
    _searchAgain.setInterval(150);
    connect(&_searchAgain, &QTimer::timeout, this, [this] {
        ChatNode *n = _node;
        _conversations.setSearch(_searchText, _searchCache.hits(_searchText, n->store().revision(),
                                                                [n](const QString &q) { return n->search(q); }));
    });
    // Times shown as "5 phút trước" or "Hôm qua" move on without any event.
    _minute.setInterval(60000);
    connect(&_minute, &QTimer::timeout, this, [this] {
        _conversations.refresh();
        _contacts.refresh(_searchText);
    });
    _minute.start();
    _conversations.refresh();
    _contacts.refresh(QString());
    // Discovery gets 30 s before the empty list explains what may be wrong.
    QTimer::singleShot(30000, this, [this] {
        _graceOver = true;
        Q_EMIT bannersChanged();
    });
}

HomeState *HomeState::create(QQmlEngine *engine, QJSEngine *) { return provided<HomeState>(engine); }

void HomeState::_onConversation(const QString &id)
{
    // Its unread count, flags or group record; a history read again comes from the store. A
    // person's pin, mute and hide show in the contacts too.
    _conversations.updateConversation(id);
    if (!isGroupConversation(id)) _contacts.updatePeer(id);
    _searchAgainSoon();
}

void HomeState::_searchAgainSoon()
{
    if (!_searchText.trimmed().isEmpty() && !_searchAgain.isActive()) _searchAgain.start();
}

void HomeState::setSearchText(const QString &text)
{
    _searchText = text;
    ChatNode *node = _node;
    _conversations.setSearch(text, _searchCache.hits(text, node->store().revision(),
                                                     [node](const QString &q) { return node->search(q); }));
    _contacts.refresh(text);
    Q_EMIT searchChanged();
    Q_EMIT countsChanged();
}

int HomeState::onlineCount() const
{
    const qint64 now = clock::nowMs();
    int n = 0;
    for (const auto &p : _node->peerTable()) n += p->online(now) && !_node->store().removed.contains(p->id()) ? 1 : 0;
    return n;
}

void HomeState::toggleRequests()
{
    _conversations.setRequestsOpen(!_conversations.requestsOpen());
    Q_EMIT countsChanged();
}

void HomeState::setPinned(const QString &id, bool on) { startDetached(_node->setPinned(id, on), QStringLiteral("ghim")); }
void HomeState::setMuted(const QString &id, bool on) { startDetached(_node->setMuted(id, on), QStringLiteral("tắt thông báo")); }

void HomeState::markUnread(const QString &id)
{
    // Closed first, or it would be marked read again at once.
    if (id == _conversation->openId()) _conversation->close();
    _node->markUnread(id);
}

void HomeState::setHidden(const QString &id, bool on) { startDetached(_node->setHidden(id, on), QStringLiteral("ẩn khỏi danh sách")); }

void HomeState::deleteConversation(const QString &id)
{
    if (id == _conversation->openId()) _conversation->close();
    startDetached(_node->deleteConversation(id), QStringLiteral("xóa cuộc trò chuyện"));
}

void HomeState::block(const QString &id) { startDetached(_node->block(id), QStringLiteral("chặn")); }

QString HomeState::conversationTitle(const QString &id) const
{
    if (const std::optional<Conversation> c = _node->conversation(id)) return c->title();
    return fingerprint(id);
}

bool HomeState::isActiveGroup(const QString &id) const
{
    if (!isGroupConversation(id)) return false;
    const Group *g = _node->store().groups.find(id.mid(2));
    return g && _node->isActiveGroup(*g);
}

QString HomeState::exportName(const QString &title) const { return exportFileName(title); }

void HomeState::exportConversation(const QString &id, const QString &path, const QJSValue &done)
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

QVariantMap HomeState::parseAddress(const QString &text) const
{
    const PeerAddress a = parsePeerAddress(text, _node->identity().id());
    if (!a.found()) return {{"found", false}, {"problem", a.problem}};
    return {{"found", true}, {"id", *a.id}, {"name", a.name.value_or(QString())}, {"fingerprint", fingerprint(*a.id)}};
}

void HomeState::addKnownPerson(const QString &id, const QString &name) { _node->addContact(id, name.trimmed()); }

void HomeState::connectTo(const QString &address, const QJSValue &done)
{
    const std::optional<HostPort> target = parseHostPort(address);
    QJSValue callback = done;
    if (!target) {
        callback.call({QJSValue(int(NoAddress))});
        return;
    }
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
        const ConnectResult result = problem.isEmpty() ? Connected : self ? ConnectedToSelf : ConnectFailed;
        cb.call({QJSValue(int(result)), QJSValue(peerId), QJSValue(name),
                 QJSValue(to.host + QLatin1Char(':') + QString::number(to.port)), QJSValue(problem)});
    }(_node, *target, callback), QStringLiteral("kết nối theo IP"));
}

QString HomeState::storageError() const { return _node->storageError().value_or(QString()); }
bool HomeState::heardOwnAnnouncements() const { return _node->heardOwnAnnouncements(); }
bool HomeState::isPinned(const QString &id) const { return _node->isPinned(id); }
bool HomeState::isMuted(const QString &id) const { return _node->isMuted(id); }

} // namespace palvero::ui
