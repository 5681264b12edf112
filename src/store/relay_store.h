#pragma once
// The sealed messages a holder keeps for peers that are away. Memory holds only an index (who an
// entry is for and from, its time, where its line sits); the messages live on disk, one file of
// lines per recipient that only grows: removals append a tombstone, and a file is rewritten only
// once its dead lines outweigh its live ones.

#include "base/json.h"
#include "base/ordered_map.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace palvero {

class ChatStore;
class StoreFiles;

struct RelayEntry {
    QString id, from;
    QString source;    // the address it was put from; empty for queues from older versions
    qint64 ts = 0;     // RelayStore::kNoTime when the entry carries no usable time
    qint64 offset = 0; // of its line in the recipient's file (or in the part not yet written)
    qint32 size = 0;   // of its line, with the line feed: what the entry costs
    quint64 seq = 0;   // stays while the entry lives; offsets move when the file is rewritten
    bool stranger = false;
};

class RelayStore {
public:
    static constexpr qint64 kNoTime = std::numeric_limits<qint64>::min();
    // A file is rewritten when its dead bytes reach this much and as much as it holds live.
    static constexpr qint64 kMinDeadToRewrite = 64 * 1024;

    explicit RelayStore(ChatStore &store);

    // Recipients in the order their queues were made.
    const std::vector<QString> &keys() const { return _queues.keys(); }
    size_t size() const { return _queues.size(); }
    bool empty() const { return _queues.empty(); }
    bool contains(const QString &to) const { return _queues.contains(to); }
    // The queue's entries, oldest first.
    const std::vector<RelayEntry> *find(const QString &to) const;
    bool holds(const QString &to, const QString &id, const QString &from) const;
    // A file that exists but could not be read at load: nothing is added to it in this run.
    bool unreadable(const QString &to) const { return _unreadable.contains(to); }
    int knownEntries(const QString &to) const;
    int strangerOnlyQueues() const;

    qint64 liveBytes() const { return _live; }       // the lines of the entries held
    qint64 deadBytes() const { return _dead; }       // lines on disk (or due) that no longer count
    qint64 unwrittenBytes() const { return _unwritten; }
    qint64 strangerBytes() const { return _strangerBytes; }
    qint64 bytesFrom(const QString &from) const { return _byFrom.value(from, 0); }
    qint64 bytesAt(const QString &source) const { return _bySource.value(source, 0); }
    // Above this many dead bytes the next flush rewrites the files that hold the most.
    void setDeadAllowance(qint64 bytes) { _deadAllowance = bytes; }

    // The line an entry takes on disk; its size is what the entry costs.
    static QByteArray line(const Json &sealed, const QString &source, bool stranger);
    void add(const QString &to, const Json &sealed, const QString &source, bool stranger);
    void add(const QString &to, const Json &sealed, QByteArray line, const QString &source, bool stranger);
    // Drops the matching entries; a queue left empty goes. The number dropped.
    int removeIf(const QString &to, const std::function<bool(const RelayEntry &)> &drop);
    bool remove(const QString &to);
    // Makes sure the next flush brings the recipient's file up to date.
    void touch(const QString &to);

    // The sealed messages of those entries that are still held, in the order asked, read from disk
    // in turn with the store's other file work.
    QCoro::Task<std::vector<Json>> read(QString to, std::vector<quint64> seqs);
    QCoro::Task<std::vector<Json>> readAll(QString to);

private:
    friend class ChatStore;

    struct Tombstone {
        quint64 seq;
        qint64 offset;
        qint32 size;
    };
    struct Queue {
        std::vector<RelayEntry> entries;
        qint64 live = 0, dead = 0;
        qint64 written = 0;   // bytes of the file this index relies on
        qint64 flying = 0;    // bytes being written after `written`
        QByteArray pending;   // lines due after those
        std::vector<Tombstone> tombstones; // removals not yet recorded
        quint64 generation = 0;
        bool rewrite = false; // the next write replaces the whole file (an unsure tail, a conversion)
        bool legacy = false;  // an older whole-array file is still beside it
    };
    struct Loaded {
        std::vector<std::pair<QString, Queue>> queues;
        QSet<QString> unreadable;
        QStringList warnings;
    };
    struct Piece {
        quint64 seq;
        qint64 from; // offset in the old file; -1 when the line has not been written yet
        qint32 size;
        qint64 at = -1;     // rewrite: where the unwritten line is in the op's data
        QByteArray bytes;   // a read: the unwritten line itself
        qint64 placed = -1; // its offset in the new file; -1 when it could not be read back
    };
    struct Op {
        enum Kind { append, rewrite, remove } kind;
        QString to, path, tmp, legacyPath;
        quint64 generation = 0;
        QByteArray data;            // the lines not written before: appended, or the source of unwritten pieces
        qint64 pendingAtPlan = 0;   // bytes of `pending` this write covers
        qint64 deadAtPlan = 0, endAtPlan = 0;
        std::vector<Piece> pieces;  // rewrite: the live lines in order
        qint64 newSize = 0;
        bool legacy = false;
        bool ok = false;
    };

    static std::shared_ptr<Loaded> _load(StoreFiles &files, const QString &folder);
    void _merge(Loaded &&loaded);
    std::vector<Op> _plan(const QString &folder, const std::function<QString(const QString &)> &tmpFor);
    static std::vector<Op> _write(std::shared_ptr<StoreFiles> files, std::vector<Op> ops);
    // Applies what was written; false when a write failed (it is retried by the next flush).
    bool _settle(std::vector<Op> &ops, int &appends, int &writes, int &removals, int &failures);
    QCoro::Task<void> _readStep(QString to, std::vector<quint64> seqs, std::shared_ptr<std::vector<Json>> out);

    void _count(const RelayEntry &e, int sign);
    void _drop(Queue &q, std::vector<RelayEntry>::iterator first, std::vector<RelayEntry>::iterator last);
    QString _intern(QHash<QString, qint64> &map, const QString &key);
    static void _index(Queue &q, RelayEntry entry);

    ChatStore &_store;
    OrderedMap<Queue> _queues;
    QSet<QString> _dirty, _gone, _unreadable;
    QHash<QString, qint64> _byFrom, _bySource;
    qint64 _live = 0, _dead = 0, _unwritten = 0, _strangerBytes = 0;
    qint64 _deadAllowance = 4LL << 20;
    quint64 _nextSeq = 1, _nextGeneration = 1;
};

} // namespace palvero
