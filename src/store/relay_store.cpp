/*
 * Keeps one queue of sealed messages per recipient as a file of JSON lines, with an index in
 * memory of where each line starts. Additions and removals change only the index and its buffers,
 * and mark the recipient in _dirty or _gone. A flush then has three steps: _plan moves the due
 * bytes into ops, _write carries them out on the files without touching the index, and _settle
 * applies the results to whatever the index has become meanwhile. They must run in that order, one
 * flush at a time, because a queue tracks a single write in flight. Loading is split the same way:
 * _load reads files, _merge fills the index.
 */
#include "store/relay_store.h"

#include "base/clock.h"
#include "base/errors.h"
#include "store/store.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <algorithm>
#include <nlohmann/json.hpp>

namespace palvero {

namespace {

QString logPath(const QString &folder, const QString &to) { return QDir(folder).filePath(QStringLiteral("relay/") + to + QStringLiteral(".log")); }
QString arrayPath(const QString &folder, const QString &to) { return QDir(folder).filePath(QStringLiteral("relay/") + to + QStringLiteral(".json")); }

// The index of one line: nothing when it is not an entry.
std::optional<RelayEntry> entryOf(const Json &sealed, const QString &source, bool stranger)
{
    // Only a non-object is refused: a missing id or sender becomes an empty string, a missing time
    // kNoTime. The caller sets offset, size and seq, since only it knows where the line lies.
    if (!sealed.is_object()) return std::nullopt;
    RelayEntry e;
    e.id = jsonText(sealed, "id").value_or(QString());
    e.from = jsonText(sealed, "from").value_or(QString());
    e.ts = jsonInt(sealed, "ts").value_or(RelayStore::kNoTime);
    e.source = source;
    e.stranger = stranger;
    return e;
}

QByteArray tombstoneLine(const std::vector<qint64> &offsets)
{
    // Removed lines are named by the offset of their first byte, as in {"del":[0,120]}. Such
    // offsets hold only for the file as it stands, so a rewrite must leave old tombstones out.
    Json del = Json::array();
    for (qint64 o : offsets) del.push_back(o);
    return encodeJson(Json {{"del", del}}) + '\n';
}

} // namespace

RelayStore::RelayStore(ChatStore &store) : _store(store) {}

const std::vector<RelayEntry> *RelayStore::find(const QString &to) const
{
    const Queue *q = _queues.find(to);
    return q ? &q->entries : nullptr;
}

bool RelayStore::holds(const QString &to, const QString &id, const QString &from) const
{
    const Queue *q = _queues.find(to);
    // An id counts only together with its sender: the same id from two senders makes two entries.
    return q && std::any_of(q->entries.begin(), q->entries.end(), [&](const RelayEntry &e) { return e.id == id && e.from == from; });
}

int RelayStore::knownEntries(const QString &to) const
{
    const Queue *q = _queues.find(to);
    return q ? int(std::count_if(q->entries.begin(), q->entries.end(), [](const RelayEntry &e) { return !e.stranger; })) : 0;
}

int RelayStore::strangerOnlyQueues() const
{
    int n = 0;
    for (const QString &to : _queues.keys()) {
        const Queue &q = *_queues.find(to);
        // The bool adds 0 or 1. all_of is also true for no entries at all, so the count relies on
        // empty queues being removed, as removeIf and _settle do.
        n += std::all_of(q.entries.begin(), q.entries.end(), [](const RelayEntry &e) { return e.stranger; });
    }
    return n;
}

QByteArray RelayStore::line(const Json &sealed, const QString &source, bool stranger)
{
    // The loader splits a file at line feeds, so the encoded JSON must not contain a raw one. The
    // "s" key is written only for strangers; when it is missing, _load reads false.
    Json l {{"env", sealed}, {"src", source.toStdString()}};
    if (stranger) l["s"] = true;
    return encodeJson(l) + '\n';
}

void RelayStore::add(const QString &to, const Json &sealed, const QString &source, bool stranger)
{
    add(to, sealed, line(sealed, source, stranger), source, stranger);
}

QString RelayStore::_intern(QHash<QString, qint64> &map, const QString &key)
{
    // A new key starts at 0 bytes and stays in the map until _count brings it back to 0 or less,
    // so each interned entry has to be counted afterwards.
    auto it = map.find(key);
    if (it == map.end()) it = map.insert(key, 0);
    return it.key(); // one string for every entry from the same sender or address
}

// Adds (sign 1) or takes back (sign -1) an entry's bytes in the store-wide totals and in those of
// its sender and source. It leaves the queue's own live count alone, so callers adjust that
// separately.
void RelayStore::_count(const RelayEntry &e, int sign)
{
    const qint64 bytes = sign * qint64(e.size);
    _live += bytes;
    if (e.stranger) _strangerBytes += bytes;
    for (auto [map, key] : {std::pair {&_byFrom, &e.from}, std::pair {&_bySource, &e.source}}) {
        auto it = map->find(*key);
        if (it == map->end()) it = map->insert(*key, 0);
        *it += bytes;
        if (*it <= 0) map->erase(it); // thousands of throwaway senders leave nothing behind
    }
}

// Touches nothing but the queue, which lets the static _load use it too. The store-wide totals
// need a separate _count.
void RelayStore::_index(Queue &q, RelayEntry entry)
{
    q.live += entry.size;
    q.entries.push_back(std::move(entry));
}

void RelayStore::add(const QString &to, const Json &sealed, QByteArray bytes, const QString &source, bool stranger)
{
    // Checked before the queue is looked up, so a message that is not an object leaves no empty
    // queue behind.
    std::optional<RelayEntry> e = entryOf(sealed, source, stranger);
    if (!e) return;
    Queue *q = _queues.find(to);
    if (!q) {
        q = &_queues[to];
        q->generation = _nextGeneration++;
        // Its old file is still to be deleted: replace it whole instead.
        if (_gone.remove(to)) q->rewrite = true;
    }
    e->from = _intern(_byFrom, e->from);
    e->source = _intern(_bySource, e->source);
    // Offsets run through the file, the bytes in flight and the pending buffer as if they were one
    // file already. With 1000 bytes written, 200 in flight and 50 pending, the new line starts at
    // 1250. A finished append therefore moves no entry.
    e->offset = q->written + q->flying + q->pending.size();
    e->size = qint32(bytes.size());
    e->seq = _nextSeq++;
    q->pending += bytes;
    _unwritten += bytes.size();
    // Has to come before the next line, which moves the entry away.
    _count(*e, 1);
    _index(*q, std::move(*e));
    touch(to);
}

void RelayStore::_drop(Queue &q, std::vector<RelayEntry>::iterator first, std::vector<RelayEntry>::iterator last)
{
    for (auto it = first; it != last; ++it) {
        // The bytes change from live to dead rather than vanish, because the line stays in the
        // file until a rewrite. The tombstone keeps seq as well as offset, so that _settle can
        // find the line's new place if a rewrite is under way.
        _count(*it, -1);
        q.live -= it->size;
        q.dead += it->size;
        _dead += it->size;
        q.tombstones.push_back({it->seq, it->offset, it->size});
    }
    q.entries.erase(first, last);
}

int RelayStore::removeIf(const QString &to, const std::function<bool(const RelayEntry &)> &drop)
{
    Queue *q = _queues.find(to);
    if (!q) return 0;
    // The partition is stable because the entries must stay oldest first. The predicate runs while
    // entries are being moved, so it must not change this store.
    auto keep = std::stable_partition(q->entries.begin(), q->entries.end(), [&](const RelayEntry &e) { return !drop(e); });
    const int n = int(q->entries.end() - keep);
    if (n == 0) return 0;
    _drop(*q, keep, q->entries.end());
    // An empty queue needs no tombstones: its whole file is deleted instead.
    if (q->entries.empty())
        remove(to);
    else
        touch(to);
    return n;
}

bool RelayStore::remove(const QString &to)
{
    Queue *q = _queues.find(to);
    if (!q) return false;
    // Takes back everything the queue added to the totals, including bytes in flight. The op that
    // carries those bytes finds no queue of its generation in _settle and so does not subtract
    // them a second time.
    for (const RelayEntry &e : q->entries) _count(e, -1);
    _dead -= q->dead;
    _unwritten -= q->pending.size() + q->flying;
    _queues.remove(to);
    _dirty.remove(to);
    // The file goes with the next flush. If add makes the queue again before that, it takes the
    // mark back and asks for a full rewrite instead.
    _gone.insert(to);
    _store._schedule();
    return true;
}

void RelayStore::touch(const QString &to)
{
    // An unknown recipient is not marked, but a flush is scheduled all the same.
    if (_queues.contains(to)) _dirty.insert(to);
    _store._schedule();
}

// ---- loading ----------------------------------------------------------------------------------

std::shared_ptr<RelayStore::Loaded> RelayStore::_load(StoreFiles &files, const QString &folder)
{
    auto loaded = std::make_shared<Loaded>();
    const QString dir = QDir(folder).filePath(QStringLiteral("relay"));
    const QStringList names = files.listFiles(dir);
    const QSet<QString> present(names.begin(), names.end());
    QStringList ids;
    for (const QString &name : names) {
        QString id;
        if (name.endsWith(QLatin1String(".log")))
            id = name.left(name.size() - 4);
        else if (name.endsWith(QLatin1String(".json")))
            id = name.left(name.size() - 5);
        else
            continue;
        // A recipient can have both a .log and a .json file; the id is listed once and the loop
        // below settles which one counts. Names with other endings, such as .tmp or the .corrupt-
        // copies, were skipped above.
        if (ChatStore::isSafeId(id) && !ids.contains(id)) ids << id;
    }
    for (const QString &to : ids) {
        const QString log = logPath(folder, to), array = arrayPath(folder, to);
        Queue q;
        if (present.contains(to + QStringLiteral(".log"))) {
            const StoreFiles::Read r = files.read(log);
            if (!r.ok) {
                loaded->warnings << QStringLiteral("Không đọc được %1: %2").arg(QFileInfo(log).fileName(), r.error);
                // No queue is made, and the recipient is remembered as unreadable so that callers
                // can tell this from having no messages.
                loaded->unreadable.insert(to);
                continue;
            }
            const QByteArray &d = r.data;
            // Tombstones follow the lines they name, so offsets are collected during the scan and
            // applied once it is over.
            QSet<qint64> deleted;
            qint64 start = 0;
            while (start < d.size()) {
                const qint64 end = d.indexOf('\n', start);
                if (end < 0) {
                    // Cut off by a crash: skipped, and the file is rewritten before anything follows it.
                    q.dead += d.size() - start;
                    // A line appended straight after the fragment would join it and be lost with
                    // it. If 500 bytes end in a line feed at 449, bytes 450 to 499 are the
                    // fragment and count as 50 dead bytes.
                    q.rewrite = true;
                    break;
                }
                const qint64 size = end + 1 - start;
                bool used = false;
                try {
                    const Json l = decodeJson(QByteArrayView(d.constData() + start, end - start));
                    if (const auto env = l.find("env"); env != l.end()) {
                        if (std::optional<RelayEntry> e = entryOf(*env, jsonText(l, "src").value_or(QString()), jsonBool(l, "s").value_or(false))) {
                            e->offset = start;
                            e->size = qint32(size);
                            _index(q, std::move(*e));
                            used = true;
                        }
                    } else if (const auto del = l.find("del"); del != l.end() && del->is_array()) {
                        for (const Json &o : *del)
                            if (o.is_number_integer()) deleted.insert(o.get<qint64>());
                    }
                } catch (const std::exception &) {
                }
                // Tombstones, lines that do not parse and lines without a usable message all count
                // as dead: a rewrite would not carry them over.
                if (!used) q.dead += size;
                start = end + 1;
            }
            if (!deleted.isEmpty()) {
                std::vector<RelayEntry> kept;
                for (RelayEntry &e : q.entries) {
                    // For lines of 120 and 80 bytes followed by {"del":[0]}, the entry at 0 goes
                    // and its 120 bytes turn dead, while the one at 120 stays.
                    if (deleted.contains(e.offset)) {
                        q.live -= e.size;
                        q.dead += e.size;
                    } else {
                        kept.push_back(std::move(e));
                    }
                }
                q.entries = std::move(kept);
            }
            // Covers the whole file, dead lines and a cut-off end included, because new offsets
            // count from here.
            q.written = d.size();
            // A conversion that was cut short before the old file went.
            if (present.contains(to + QStringLiteral(".json"))) {
                try {
                    files.remove(array);
                } catch (const std::exception &) {
                    q.legacy = true;
                }
            }
        } else {
            // A queue from an older version: one JSON array, converted to lines now.
            const StoreFiles::Read r = files.read(array);
            if (!r.ok) {
                loaded->warnings << QStringLiteral("Không đọc được %1: %2").arg(QFileInfo(array).fileName(), r.error);
                loaded->unreadable.insert(to);
                continue;
            }
            Json a;
            try {
                a = Json::parse(r.data.constData(), r.data.constData() + r.data.size());
                if (!a.is_array()) throw FormatError("Expected a JSON array");
            } catch (const std::exception &e) {
                // The new name no longer ends in .json, so later loads pass over it.
                const QString aside = array + QStringLiteral(".corrupt-") + QString::number(clock::nowMs());
                const QString base = QFileInfo(array).fileName();
                const QString error = QString::fromUtf8(e.what());
                if (files.rename(array, aside))
                    loaded->warnings << QStringLiteral("Tệp %1 bị hỏng (%2); đã giữ lại thành %3.").arg(base, error, QFileInfo(aside).fileName());
                else
                    loaded->warnings << QStringLiteral("Tệp %1 bị hỏng và không chuyển đi được: %2").arg(base, error);
                continue;
            }
            QByteArray lines;
            for (const Json &sealed : a) {
                // The old array holds bare messages with no source or stranger flag, so each
                // becomes a stranger's entry with an empty source.
                std::optional<RelayEntry> e = entryOf(sealed, QString(), true);
                if (!e) continue;
                const QByteArray l = line(sealed, QString(), true);
                e->offset = lines.size();
                e->size = qint32(l.size());
                lines += l;
                _index(q, std::move(*e));
            }
            if (q.entries.empty()) {
                try {
                    files.remove(array);
                } catch (const std::exception &) {
                }
                continue;
            }
            try {
                // The new file is written before the old one is deleted. A stop in between leaves
                // both, and the next load then takes the .log and drops the .json.
                files.writeAtomic(log, log + QStringLiteral(".0.tmp"), lines);
                q.written = lines.size();
                try {
                    files.remove(array);
                } catch (const std::exception &) {
                    q.legacy = true; // removed with the next write
                }
            } catch (const std::exception &) {
                // Kept in memory until a flush can write it.
                q.pending = lines;
                q.rewrite = true;
                q.legacy = true;
            }
        }
        // Every message was removed or unusable, so the files go and no queue is made.
        if (q.entries.empty()) {
            try {
                files.remove(log);
                files.remove(array);
            } catch (const std::exception &) {
            }
            continue;
        }
        loaded->queues.emplace_back(to, std::move(q));
    }
    return loaded;
}

void RelayStore::_merge(Loaded &&loaded)
{
    _unreadable += loaded.unreadable;
    for (auto &[to, q] : loaded.queues) {
        if (_queues.contains(to)) continue; // what is in memory is newer
        // Sequence numbers and generations are given out here because _load is static and has no
        // access to the counters. Strings are interned before _count, which looks up the same
        // keys.
        for (RelayEntry &e : q.entries) {
            e.from = _intern(_byFrom, e.from);
            e.source = _intern(_bySource, e.source);
            e.seq = _nextSeq++;
            _count(e, 1);
        }
        q.generation = _nextGeneration++;
        _dead += q.dead;
        _unwritten += q.pending.size();
        // Read before the queue is moved into the map. Without the touch, an unfinished conversion
        // or a cut-off end would wait until the recipient's next change.
        const bool due = q.rewrite || q.legacy;
        _queues.insert(to, std::move(q));
        if (due) touch(to);
    }
}

// ---- writing -----------------------------------------------------------------------------------

std::vector<RelayStore::Op> RelayStore::_plan(const QString &folder, const std::function<QString(const QString &)> &tmpFor)
{
    std::vector<Op> ops;
    // Taking the set empties it, so removals asked for during the write collect for the next
    // flush. _settle puts back the ones that fail.
    for (const QString &to : std::exchange(_gone, {})) {
        Op op {Op::remove, to, logPath(folder, to), {}, arrayPath(folder, to)};
        ops.push_back(std::move(op));
    }
    QSet<QString> todo = std::exchange(_dirty, {});
    // Too much dead weight on disk in all: rewrite the heaviest files first.
    if (_dead > _deadAllowance) {
        std::vector<std::pair<qint64, QString>> heavy;
        for (const QString &to : _queues.keys())
            if (const qint64 dead = _queues.find(to)->dead; dead > 0) heavy.emplace_back(dead, to);
        std::sort(heavy.begin(), heavy.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        qint64 left = _dead;
        for (const auto &[dead, to] : heavy) {
            // Stops at half the allowance, so that the next few removals do not start this again.
            // With 4 MiB allowed and files holding 2, 1.5 and 1.5 MiB dead, the first two are
            // rewritten, leaving 1.5 MiB.
            if (left <= _deadAllowance / 2) break;
            _queues.find(to)->rewrite = true;
            todo.insert(to);
            left -= dead;
        }
    }
    for (const QString &to : todo) {
        Queue *q = _queues.find(to);
        if (!q) continue;
        Op op {Op::append, to, logPath(folder, to), {}, arrayPath(folder, to)};
        op.generation = q->generation;
        op.legacy = q->legacy;
        // With 70 KiB dead, a file with 60 KiB live is rewritten and one with 100 KiB live is only
        // appended to.
        if (q->rewrite || q->legacy || (q->dead >= kMinDeadToRewrite && q->dead >= q->live)) {
            op.kind = Op::rewrite;
            op.tmp = tmpFor(op.path);
            op.deadAtPlan = q->dead;
            for (const RelayEntry &e : q->entries) {
                Piece p {e.seq, e.offset, e.size};
                // Lines past written exist only in the pending buffer, which becomes op.data
                // below. With 1000 bytes written, offset 1080 is found at 80 in that buffer. This
                // holds only while nothing is in flight, so the previous flush must be settled
                // first.
                if (e.offset >= q->written) {
                    p.from = -1;
                    p.at = e.offset - q->written;
                }
                op.pieces.push_back(p);
            }
            q->tombstones.clear(); // the rewrite leaves those lines out
            op.endAtPlan = q->written + q->pending.size();
            op.pendingAtPlan = q->pending.size();
            // The buffer may also hold lines of entries already dropped. They are not copied,
            // since the new file is built from pieces alone.
            op.data = std::exchange(q->pending, {});
            q->flying = op.pendingAtPlan;
        } else {
            if (!q->tombstones.empty()) {
                // Recorded after the lines they name; counted as dead from now on.
                std::vector<qint64> offsets;
                // A line added and dropped between two flushes is still in pending, so it is
                // written and then named by the tombstone after it. Leaving it out would shift the
                // offsets of the lines behind it.
                for (const Tombstone &t : q->tombstones) offsets.push_back(t.offset);
                const QByteArray del = tombstoneLine(offsets);
                q->pending += del;
                q->dead += del.size();
                _dead += del.size();
                _unwritten += del.size();
                q->tombstones.clear();
            }
            // Touched but with nothing to write: no op is made and flying stays 0.
            if (q->pending.isEmpty()) continue;
            op.endAtPlan = q->written + q->pending.size();
            op.pendingAtPlan = q->pending.size();
            // The lines go with the write; what comes meanwhile starts a fresh buffer after them.
            op.data = std::exchange(q->pending, {});
            q->flying = op.pendingAtPlan;
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

// Works only on the ops it is given and returns them with their outcome. A failing op does not
// stop the ones after it.
std::vector<RelayStore::Op> RelayStore::_write(std::shared_ptr<StoreFiles> files, std::vector<Op> ops)
{
    for (Op &op : ops) {
        try {
            switch (op.kind) {
            case Op::remove:
                files->remove(op.path);
                files->remove(op.legacyPath);
                break;
            case Op::append:
                files->append(op.path, op.data);
                break;
            case Op::rewrite: {
                // Only the live lines are read back, one by one, into a buffer of the final size.
                qint64 total = 0;
                for (const Piece &p : op.pieces) total += p.size;
                QByteArray out;
                out.reserve(total);
                for (Piece &p : op.pieces) {
                    QByteArray read;
                    QByteArrayView bytes;
                    if (p.from >= 0) {
                        StoreFiles::Read r = files->readRange(op.path, p.from, p.size);
                        if (!r.ok && r.exists) throw FileError(r.error); // a missing file leaves its lines out
                        read = std::move(r.data);
                        // A view into read, which has to live until the bytes are copied into out.
                        bytes = read;
                    } else if (p.at + p.size <= op.data.size()) {
                        bytes = QByteArrayView(op.data).sliced(p.at, p.size);
                    }
                    // A short read, or a range that does not end in a line feed, is left out.
                    // placed then stays -1, which tells _settle to drop the entry.
                    if (bytes.size() != p.size || !bytes.endsWith('\n')) continue; // not there any more
                    p.placed = out.size();
                    out += bytes;
                }
                files->writeAtomic(op.path, op.tmp, out);
                op.newSize = out.size();
                if (op.legacy) files->remove(op.legacyPath);
                break;
            }
            }
            op.ok = true;
            op.data.clear();
        } catch (const std::exception &) {
            op.ok = false; // the lines stay with the op, to go back in front of what came meanwhile
        }
    }
    return ops;
}

bool RelayStore::_settle(std::vector<Op> &ops, int &appends, int &writes, int &removals, int &failures)
{
    bool failed = false;
    for (Op &op : ops) {
        // Counts attempts, so a failed op shows up both here and in failures.
        ++(op.kind == Op::append ? appends : op.kind == Op::remove ? removals : writes);
        if (!op.ok) {
            ++failures;
            failed = true;
        }
        if (op.kind == Op::remove) {
            if (op.ok) continue;
            if (Queue *again = _queues.find(op.to)) {
                again->rewrite = true; // made anew meanwhile: the old file must not be appended to
                _dirty.insert(op.to);
            } else {
                _gone.insert(op.to);
            }
            continue;
        }
        Queue *q = _queues.find(op.to);
        // A queue removed and made again under the same recipient has a new generation. Applying
        // the old result to it would spoil its offsets and byte counts.
        if (!q || q->generation != op.generation) continue; // dropped (or made anew) meanwhile
        if (!op.ok) {
            // The file may hold part of what failed: only a whole rewrite can be trusted next.
            q->pending.prepend(op.data);
            q->flying = 0;
            q->rewrite = true;
            _dirty.insert(op.to);
            continue;
        }
        q->flying = 0;
        _unwritten -= op.pendingAtPlan;
        if (op.kind == Op::append) {
            // The bytes in flight are now part of the file. written grows by as much as flying
            // shrank, so all offsets stay valid.
            q->written += op.pendingAtPlan;
            continue;
        }
        // Rewritten: entries move to their new places, those added meanwhile follow the new end.
        QHash<quint64, qint64> placed;
        for (const Piece &p : op.pieces) placed.insert(p.seq, p.placed);
        // Lines added during the write were placed after endAtPlan and now follow newSize. With
        // 1000 bytes written and 200 pending at the plan, and a new file of 700, the shift is
        // -500: a line at 1200 moves to 700.
        const qint64 shift = op.newSize - op.endAtPlan;
        for (auto it = q->entries.begin(); it != q->entries.end();) {
            const auto p = placed.find(it->seq);
            if (p == placed.end()) {
                it->offset += shift;
            } else if (*p < 0) {
                // The line did not make it into the new file, so its bytes leave the live counts
                // without being added to the dead ones.
                _count(*it, -1);
                q->live -= it->size;
                it = q->entries.erase(it);
                continue;
            } else {
                it->offset = *p;
            }
            ++it;
        }
        // These entries were dropped while the rewrite ran, so their lines may be in the new file.
        // Each tombstone must name the new place, or the message would come back at the next load.
        for (Tombstone &t : q->tombstones) {
            const auto p = placed.find(t.seq);
            if (p == placed.end()) {
                t.offset += shift;
            } else if (*p < 0) {
                t.offset = -1;
                q->dead -= t.size; // not in the new file at all
                _dead -= t.size;
            } else {
                t.offset = *p;
            }
        }
        std::erase_if(q->tombstones, [](const Tombstone &t) { return t.offset < 0; });
        q->written = op.newSize;
        // Subtracts only what was dead at the plan; bytes that died during the write remain
        // counted.
        q->dead -= op.deadAtPlan;
        _dead -= op.deadAtPlan;
        q->rewrite = false;
        q->legacy = false;
        if (!q->tombstones.empty()) _dirty.insert(op.to);
        // Comes last because it destroys the queue q points to.
        if (q->entries.empty()) remove(op.to);
    }
    return !failed;
}

// ---- reading -----------------------------------------------------------------------------------

QCoro::Task<std::vector<Json>> RelayStore::read(QString to, std::vector<quint64> seqs)
{
    // Shared with the queued step, which fills it when its turn comes. Entries gone by then are
    // skipped, so the result can be shorter than seqs.
    auto out = std::make_shared<std::vector<Json>>();
    std::function<QCoro::Task<void>()> work = [this, to, seqs, out] { return _readStep(to, seqs, out); };
    QCoro::Task<void> step = _store._enqueue(std::move(work));
    co_await step;
    co_return std::move(*out);
}

QCoro::Task<std::vector<Json>> RelayStore::readAll(QString to)
{
    // Takes the sequence numbers as they are now: messages added while the read waits are not
    // included. No pointer into the index is kept across the wait.
    std::vector<quint64> seqs;
    if (const auto *q = find(to))
        for (const RelayEntry &e : *q) seqs.push_back(e.seq);
    QCoro::Task<std::vector<Json>> reading = read(to, std::move(seqs));
    co_return co_await reading;
}

QCoro::Task<void> RelayStore::_readStep(QString to, std::vector<quint64> seqs, std::shared_ptr<std::vector<Json>> out)
{
    // Runs in the store's queue, so no write moves the lines while they are located and read.
    const Queue *q = _queues.find(to);
    if (!q) co_return;
    std::vector<Piece> pieces;
    for (quint64 seq : seqs) {
        const auto e = std::find_if(q->entries.begin(), q->entries.end(), [&](const RelayEntry &x) { return x.seq == seq; });
        if (e == q->entries.end()) continue;
        Piece p {seq, e->offset, e->size};
        if (e->offset >= q->written + q->flying) {
            p.from = -1;
            // A copy, since pending can change while the worker thread reads. Lines already in the
            // file are passed as offset and size only.
            p.bytes = q->pending.mid(e->offset - q->written - q->flying, e->size);
        } else if (e->offset >= q->written) {
            continue; // being written; reads wait for writes, so never here
        }
        pieces.push_back(std::move(p));
    }
    if (pieces.empty()) co_return;
    QFuture<std::vector<Json>> reading =
        QtConcurrent::run([files = _store._files, path = logPath(_store.folder(), to), pieces = std::move(pieces)] {
            std::vector<Json> got;
            for (const Piece &p : pieces) {
                QByteArray bytes = p.bytes;
                if (p.from >= 0) {
                    const StoreFiles::Read r = files->readRange(path, p.from, p.size);
                    // One line that cannot be read or decoded is left out without failing the
                    // others.
                    if (!r.ok) continue;
                    bytes = r.data;
                }
                try {
                    const Json l = decodeJson(bytes);
                    if (const auto env = l.find("env"); env != l.end() && env->is_object()) got.push_back(*env);
                } catch (const std::exception &) {
                }
            }
            return got;
        });
    *out = co_await reading;
}

} // namespace palvero
