#pragma once
// The screens' lists: conversations, contacts, the open conversation's message rows; and the
// peers' pictures.

#include "node/peer_state.h"
#include "store/peer_address.h"
#include "ui/chat_logic.h"
#include "ui/list_sync.h"

#include <QAbstractListModel>
#include <QQuickImageProvider>
#include <QMutex>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace palvero {
class ChatNode;
}

namespace palvero::ui {

// The sidebar's list in one model, so that only the rows in view are ever built: the matching
// conversations, then (while searching) the "Tin nhắn" label and one row per message hit.
class ConversationListModel : public SyncedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a state object has it")
public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, SubtitleRole, TimeRole, UnreadRole, PinnedRole, MutedRole,
                OnlineRole, GroupRole, KindRole, NameRole };
    // What a row is: a conversation, the row that opens strangers' groups, one of those groups,
    // the label above the message hits, a hit.
    enum RowKind { ConversationRow, RequestsRow, RequestRow, HitsLabelRow, HitRow };
    Q_ENUM(RowKind)
    explicit ConversationListModel(ChatNode *node, QObject *parent = nullptr) : SyncedListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : _listed() + (_hits.isEmpty() ? 0 : 1 + int(_hits.size()));
    }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void refresh();
    // One conversation's row again: changed in place, moved to its place, added or removed.
    void updateConversation(const QString &id);
    void refreshRequests();
    void setSearch(const QString &query, QList<SearchHit> hits);
    int matching() const { return _listed(); }
    // Groups from strangers show as one quiet row at the top, opened into their own rows.
    bool requestsOpen() const { return _requestsOpen; }
    void setRequestsOpen(bool open);
    int total() const { return int(_all.size()); } // every conversation, matching or not
    int hitCount() const { return int(_hits.size()); }

Q_SIGNALS:
    void countsChanged();

private:
    QVariant hitData(const SearchHit &hit, int role) const;
    QString _query;
    QList<SearchHit> _hits;
    bool _requestsOpen = false;
    struct Row {
        RowKind kind = ConversationRow;
        QString id, title, subtitle, time;
        int unread = 0;
        bool pinned = false, muted = false, online = false, group = false;
        qint64 ts = 0;
        bool operator==(const Row &) const = default;
    };
    Row _rowFor(const Conversation &c) const;
    std::vector<Row> _requestRows() const;
    int _listed() const { return int(_head.size() + _rows.size()); }
    ChatNode *_node;
    std::vector<Row> _head; // the requests' rows, above the conversations
    std::vector<Row> _rows;
    QSet<QString> _all; // every conversation the list has, matching the search or not
};

// The contacts pane: known peers matching the search, online first.
class ContactListModel : public SyncedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a state object has it")
public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, StatusRole, OnlineRole, PinnedRole, MutedRole, HiddenRole };
    explicit ContactListModel(ChatNode *node, QObject *parent = nullptr) : SyncedListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void refresh(const QString &query);
    // One peer's row again: changed in place, moved to its place, added or removed.
    void updatePeer(const QString &id);
    int online() const { return _online; }

Q_SIGNALS:
    void countsChanged();

private:
    struct Row {
        QString id, name, status;
        bool online = false, pinned = false, muted = false, hidden = false;
        bool operator==(const Row &) const = default;
    };
    std::optional<Row> _rowFor(const PeerState &p, qint64 now) const;
    ChatNode *_node;
    QString _query;
    std::vector<Row> _rows;
    int _online = 0;
};

// Rows newest first, so new messages are insertions at the top of a bottom-up list.
class MessageListModel : public SyncedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("a state object has it")
    Q_PROPERTY(int hidden READ hidden NOTIFY windowChanged)
    Q_PROPERTY(int itemCount READ itemCount NOTIFY windowChanged)
public:
    enum RowKind { Day, Notice, Message };
    Q_ENUM(RowKind)
    enum Role { KindRole = Qt::UserRole + 1, ItemIdRole, TextRole, OutRole, FirstRole, LastRole, RecalledRole,
                ClockRole, FullTimeRole, DayRole, StateIconRole, StateLabelRole, StateTipRole, StateAccentRole,
                FailedRole, ShowStateRole, CanRecallRole, AuthorRole, AuthorNameRole, AuthorColorRole, FileRole };
    explicit MessageListModel(ChatNode *node, QObject *parent = nullptr) : SyncedListModel(parent), _node(node) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setConversation(const QString &id); // starts again at 300 items
    void refresh();
    // The open conversation's item came, or changed: only its rows (and a neighbour's run) change.
    void itemAdded(const QString &itemId);
    void itemChanged(const QString &itemId);
    int hidden() const { return _hidden; }
    int itemCount() const { return _total; } // the whole history, shown or not
    Q_INVOKABLE void showMore();
    // Time-read roles (recall allowed, day labels) read again.
    void timePassed();

Q_SIGNALS:
    void windowChanged();

private:
    ChatNode *_node;
    QString _conversation;
    int _window = kMessageWindowStep;
    int _hidden = 0;
    int _total = 0;
    struct Shown {
        QString key; // the row's kind and its item's id
        MessageRow::Kind kind;
        bool first = false, last = false;
        ChatItem item;
        bool operator==(const Shown &) const = default;
    };
    QVariant _rowData(const Shown &row, int role) const;
    std::vector<Shown> _rows; // newest first
};

// Picture files by peer id. The loop resolves them with the node; the image provider, which
// runs on Qt Quick's loader threads, reads only this map and never touches the node.
class AvatarFiles {
public:
    void set(const QString &id, const std::optional<QString> &file);
    std::optional<QString> file(const QString &id) const;

private:
    mutable QMutex _mutex;
    QHash<QString, QString> _files;
};

// "image://avatar/<id>/<version>": the picture the node has for an id, cut to a circle.
class AvatarImages : public QQuickImageProvider {
public:
    explicit AvatarImages(std::shared_ptr<const AvatarFiles> files)
        : QQuickImageProvider(QQuickImageProvider::Image), _files(std::move(files)) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

private:
    std::shared_ptr<const AvatarFiles> _files;
};

} // namespace palvero::ui
