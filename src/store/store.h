#pragma once
// Everything a node remembers between runs, kept in memory and written in the background:
// contacts, histories (snapshot plus journal), groups, removed peers, relay queues, settings.

#include "base/async.h"
#include "base/ordered_map.h"
#include "store/groups.h"
#include "store/models.h"
#include "store/relay_store.h"
#include "store/settings.h"

#include <QSet>
#include <QString>
#include <nlohmann/json.hpp>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace palvero {

// The store's file operations. They run on a worker thread; tests replace them to inject faults.
class StoreFiles {
public:
    struct Read {
        bool exists = false;
        bool ok = false; // false: it exists but could not be read
        QByteArray data;
        QString error;
    };
    virtual ~StoreFiles() = default;
    virtual Read read(const QString &path);
    // `size` bytes from `offset`, fewer where the file ends sooner.
    virtual Read readRange(const QString &path, qint64 offset, qint64 size);
    virtual void writeAtomic(const QString &path, const QString &tmpPath, const QByteArray &data); // throws FileError
    virtual void append(const QString &path, const QByteArray &data);                             // throws FileError
    virtual void remove(const QString &path);                                                     // throws FileError
    virtual bool rename(const QString &from, const QString &to);
    virtual QStringList listFiles(const QString &folder);
    virtual bool makeFolder(const QString &folder);
};

using ChatList = std::vector<ChatItem>;

// Histories change only through add, update and remove here, so every change is marked for disk
// and announced with the item it concerns.
class ChatStore : public QObject {
    Q_OBJECT
public:
    static constexpr int kJournalLimit = 512;
    static constexpr int kFlushDelayMs = 500;
    static inline const QString kStorageErrorText =
        QStringLiteral("Không lưu được tin nhắn xuống ổ đĩa. Ổ đĩa có thể đã đầy.");

    explicit ChatStore(QString folder, std::shared_ptr<StoreFiles> files = std::make_shared<StoreFiles>());
    ~ChatStore();

    QCoro::Task<void> load();

    // Shared with the node's peer records: a stored contact is the very object the node edits.
    OrderedMap<std::shared_ptr<Contact>> contacts;
    // Read-only: histories change through the operations below.
    const OrderedMap<ChatList> &chats = _chats;
    OrderedMap<Group> groups;
    OrderedMap<bool> removed; // an ordered set
    // Unread counts by conversation, so a restart keeps them; a conversation absent here has none.
    QHash<QString, int> unread;
    RelayStore relay; // sealed messages held for others: an index here, the messages on disk

    const ChatItem *find(const QString &conversationId, const QString &itemId) const;
    // For a change made in place: the caller marks it with markItemDirty (which tells the screens).
    ChatItem *findForUpdate(const QString &conversationId, const QString &itemId);
    // Puts a new item in time order (after every item that is not later) and marks it for disk;
    // an item with the same id is replaced instead.
    void add(const ChatItem &item);
    // Changes an item in place and marks it; false when there is no such item.
    bool update(const QString &conversationId, const QString &itemId, const std::function<void(ChatItem &)> &change);
    // Puts an item back at `position` (kept in time order); nothing when its id is already there.
    void insertAt(const ChatItem &item, qsizetype position);
    bool remove(const QString &conversationId, const QString &itemId);
    // An item changed in memory only (a transfer's progress): the screens hear of it, the disk not.
    void announce(const QString &conversationId, const QString &itemId) { Q_EMIT itemChanged(conversationId, itemId); }
    // Items shown in a history (hidden markers left out), kept as items come and go.
    int shownCount(const QString &conversationId) const { return _shown.value(conversationId, 0); }

    // Moves on with every added, changed, recalled or deleted item (what search looks at).
    quint64 revision() const { return _revision; }
    void markItemDirty(const QString &id, const ChatItem &item);
    // The history is written again whole (a recall, a deletion): the screens read it again too.
    void markChatDirty(const QString &id);
    void markContactsDirty();
    void markGroupsDirty();
    void markRemovedDirty();
    void markUnreadDirty();
    void markRelayDirty(const QString &id);

    QCoro::Task<void> flush();
    // Only the histories, which is what an acknowledgement waits for; contacts, groups, unread
    // counts and the relay keep their scheduled flush.
    QCoro::Task<void> flushItems();
    // True while a change to the item is not yet on disk (after a failed write, until a retry succeeds).
    bool isUnsaved(const QString &chatId, const QString &itemId) const;
    QCoro::Task<void> deleteChat(QString id);
    QCoro::Task<void> close();

    QString settingsFile() const;
    QCoro::Task<AppSettings> loadSettings(std::optional<QString> machineDefaults = QString::fromLatin1(kMachineDefaultsFile));
    QCoro::Task<void> saveSettings(AppSettings settings);

    static bool isSafeId(const QString &id);
    const std::optional<QString> &storageError() const { return _storageError; }
    std::function<void()> onChanged;
    // What one flush did and how long it took (for diagnostics and benchmarks).
    struct FlushStats {
        int appends = 0, writes = 0, removals = 0, failures = 0;
        double ms = 0;
    };
    std::function<void(const FlushStats &)> onFlushed;
    const QString &folder() const { return _folder; }
    int journalCount(const QString &id) const;

    // Test seams: the pending retry delay (or -1), and firing it at once.
    int pendingRetryMs() const;
    QCoro::Task<void> fireRetryNow(); // the retry's flush
    bool flushScheduled() const { return _flushTimer.isActive(); }

    // Puts an item into a list ordered by time: replaces an item with the same id in place,
    // otherwise goes after every item that is not strictly later.
    static void applyToList(ChatList &list, ChatItem item);

Q_SIGNALS:
    void itemAdded(const QString &conversationId, const QString &itemId);
    void itemChanged(const QString &conversationId, const QString &itemId);
    void itemRemoved(const QString &conversationId, const QString &itemId);
    // More than single items changed (loaded, deleted, rewritten): read the history again.
    void conversationChanged(const QString &conversationId);

private:
    friend class RelayStore;
    struct Op;
    struct LoadResult;
    QCoro::Task<void> _enqueue(std::function<QCoro::Task<void>()> work);
    static QCoro::Task<void> _onWorker(std::function<void()> work);
    static std::vector<Op> _runOps(std::shared_ptr<StoreFiles> files, std::vector<Op> todo);
    static std::shared_ptr<LoadResult> _loadAll(std::shared_ptr<StoreFiles> files, QString folder);
    QCoro::Task<void> _flush(bool everything = true);
    void _schedule();
    void _afterFlush(bool failed);
    void _setStorageError(const std::optional<QString> &text);
    QString _tmpFor(const QString &path);
    QString _chatPath(const QString &id, const char *ext) const;
    void _retryBlocked();
    void _merge(LoadResult &&r);

    // Item id to its time, per history, made when a history is first searched: a lookup is a
    // binary search by time instead of a walk through the history.
    using Index = QHash<QString, qint64>;
    Index &_indexOf(const QString &conversationId) const;
    ChatItem *_locate(const QString &conversationId, const QString &itemId) const;
    void _forget(const QString &conversationId);

    OrderedMap<ChatList> _chats;
    mutable QHash<QString, Index> _index;
    QHash<QString, int> _shown;
    QString _folder;
    std::shared_ptr<StoreFiles> _files;
    std::optional<QString> _storageError;
    bool _contactsDirty = false, _groupsDirty = false, _removedDirty = false, _unreadDirty = false;
    OrderedMap<bool> _dirtyChats;
    OrderedMap<OrderedMap<ChatItem>> _dirtyItems;
    QHash<QString, int> _journalCounts;
    Shared<> _queue;
    QTimer _flushTimer, _retryTimer;
    int _failures = 0;
    quint64 _revision = 0;
    quint64 _tmpSeq = 0;
    bool _closed = false;
    // Files that exist but could not be read at load: never overwritten until they can be read.
    QSet<QString> _blocked;
};

} // namespace palvero
