#pragma once
// The running node as the chat screens see it: the conversation list, the open conversation's
// message rows and header, and the actions the screens take.

#include "chat_logic.h"
#include "chat_node.h"

#include <QAbstractListModel>
#include <QObject>
#include <functional>

class QAbstractItemModel;

namespace palvero::ui {

class ConversationListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, SubtitleRole, TimeRole, UnreadRole, PinnedRole, MutedRole,
                OnlineRole, GroupRole, ColorRole, InitialsRole };
    explicit ConversationListModel(ChatNode *node, QObject *parent = nullptr) : QAbstractListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void refresh();
    void setQuery(const QString &text);
    int matching() const { return int(_rows.size()); }

private:
    QString _query;
    struct Row {
        QString id, title, subtitle, time;
        int unread = 0;
        bool pinned = false, muted = false, online = false, group = false;
    };
    ChatNode *_node;
    std::vector<Row> _rows;
};

// The messages that match the sidebar's search, newest first.
class HitListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, SubtitleRole, GroupRole };
    explicit HitListModel(ChatNode *node, QObject *parent = nullptr) : QAbstractListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_hits.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setHits(QList<SearchHit> hits);

private:
    ChatNode *_node;
    QList<SearchHit> _hits;
};

// Rows newest first, so new messages are insertions at the top of a bottom-up list.
class MessageListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int hidden READ hidden NOTIFY layoutChanged2)
    Q_PROPERTY(int itemCount READ itemCount NOTIFY layoutChanged2)
public:
    enum Role { KindRole = Qt::UserRole + 1, ItemIdRole, TextRole, OutRole, FirstRole, LastRole, RecalledRole,
                ClockRole, FullTimeRole, DayRole, StateIconRole, StateLabelRole, StateTipRole, StateAccentRole,
                FailedRole, ShowStateRole, CanRecallRole, AuthorRole, AuthorNameRole, AuthorColorRole, InitialsRole };
    explicit MessageListModel(ChatNode *node, QObject *parent = nullptr) : QAbstractListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setConversation(const QString &id); // starts again at 300 items
    void refresh();
    int hidden() const { return _hidden; }
    int itemCount() const { return int(_items.size()); }
    Q_INVOKABLE void showMore();

Q_SIGNALS:
    void layoutChanged2();

private:
    ChatNode *_node;
    QString _conversation;
    int _window = kMessageWindowStep;
    int _hidden = 0;
    QList<ChatItem> _items;
    std::vector<MessageRow> _rows; // newest first
    QStringList _keys;
};

class NodeModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ownName READ ownName NOTIFY changed)
    Q_PROPERTY(QString ownId READ ownId CONSTANT)
    Q_PROPERTY(QString fingerprint READ ownFingerprint CONSTANT)
    Q_PROPERTY(QObject *conversations READ conversations CONSTANT)
    Q_PROPERTY(QObject *messages READ messages CONSTANT)
    Q_PROPERTY(QObject *hits READ hits CONSTANT)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(int matchingCount READ matchingCount NOTIFY searchChanged)
    Q_PROPERTY(int hitCount READ hitCount NOTIFY searchChanged)
    Q_PROPERTY(QString openId READ openId NOTIFY openChanged)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY changed)
    Q_PROPERTY(QString headerStatus READ headerStatus NOTIFY changed)
    Q_PROPERTY(QString headerFingerprint READ headerFingerprint NOTIFY changed)
    Q_PROPERTY(bool headerOnline READ headerOnline NOTIFY changed)
    Q_PROPERTY(bool openIsGroup READ openIsGroup NOTIFY openChanged)
    Q_PROPERTY(bool stranger READ stranger NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(int onlineCount READ onlineCount NOTIFY changed)
    Q_PROPERTY(int conversationCount READ conversationCount NOTIFY changed)
public:
    static constexpr int kMaxText = ChatNode::kMaxText;

    explicit NodeModel(ChatNode *node, QObject *parent = nullptr);
    // Whether the user can see the window now (true when it cannot be told).
    void setVisibilityCheck(std::function<bool()> visible) { _visible = std::move(visible); }

    QString ownName() const { return _node->identity().name(); }
    QString ownId() const { return _node->identity().id(); }
    QString ownFingerprint() const { return fingerprint(ownId()); }
    QObject *conversations() { return &_conversations; }
    QObject *messages() { return &_messages; }
    QObject *hits() { return &_hits; }
    QString searchText() const { return _searchText; }
    void setSearchText(const QString &text);
    int matchingCount() const { return _conversations.matching(); }
    int hitCount() const { return _hits.rowCount(); }
    QString openId() const { return _open; }
    QString headerTitle() const;
    QString headerStatus() const;
    QString headerFingerprint() const { return _open.isEmpty() || openIsGroup() ? QString() : fingerprint(_open); }
    bool headerOnline() const;
    bool openIsGroup() const { return isGroupConversation(_open); }
    bool stranger() const { return !_open.isEmpty() && !openIsGroup() && _node->isStranger(_open); }
    bool canSend() const;
    int onlineCount() const;
    int conversationCount() const { return int(_node->conversations().size()); }

    Q_INVOKABLE void open(const QString &conversationId);
    Q_INVOKABLE void close() { open(QString()); }
    // Empty when sent (or nothing to send); otherwise why it was not, and the text stays.
    Q_INVOKABLE QString sendText(const QString &text);
    Q_INVOKABLE static QString sendProblem(const QString &text);
    Q_INVOKABLE void recall(const QString &itemId);
    Q_INVOKABLE void deleteLocally(const QString &itemId);
    Q_INVOKABLE void retry(const QString &itemId);
    Q_INVOKABLE void markReadIfSeen();
    Q_INVOKABLE bool isPinned(const QString &id) const { return _node->isPinned(id); }
    Q_INVOKABLE bool isMuted(const QString &id) const { return _node->isMuted(id); }
    Q_INVOKABLE void setPinned(const QString &id, bool on);
    Q_INVOKABLE void setMuted(const QString &id, bool on);
    Q_INVOKABLE void markUnread(const QString &id);
    Q_INVOKABLE void deleteConversation(const QString &id);
    Q_INVOKABLE void block(const QString &id);
    Q_INVOKABLE QString initials(const QString &name) const { return ui::initials(name); }
    Q_INVOKABLE QColor colorForId(const QString &id) const { return ui::colorForId(id); }

Q_SIGNALS:
    void changed();
    void openChanged();
    void searchChanged();

private:
    ChatNode *_node;
    ConversationListModel _conversations;
    MessageListModel _messages;
    HitListModel _hits;
    SearchCache _searchCache;
    QString _searchText;
    QString _open;
    std::function<bool()> _visible;
};

} // namespace palvero::ui
