/*
 * Supplies what the store checks share: ready-made chat items, direct access to files, and a file
 * layer that fails on request. The file helpers go around the store, so a test can prepare a
 * folder before loading and inspect it after a flush. FaultyFiles is handed to a ChatStore in
 * place of StoreFiles and passes calls on to it unless a fault is switched on. Its switches can be
 * changed while the store is open, which lets a disk fail and then recover.
 */
#pragma once

#include "store/store.h"
#include "test_util.h"

#include <QDir>
#include <QFile>
#include <atomic>

namespace palvero::test {

// The number n alone makes the id, as its last twelve digits, so item(a, 1, 0).id names the same
// item whatever its time. An empty text turns into "tin 1" and the like.
inline ChatItem item(const QString &conv, int n, qint64 ts, const QString &text = {})
{
    ChatItem i;
    i.id = QString("00000000-0000-4000-8000-%1").arg(n, 12, 10, QChar('0'));
    i.peer = conv;
    i.ts = ts;
    i.text = text.isEmpty() ? QString("tin %1").arg(n) : text;
    i.status = MessageStatus::delivered;
    return i;
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that is missing or cannot be opened reads as empty, the same as one without content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(data);
}

inline int lineCount(const QString &path)
{
    const QByteArray d = readFile(path);
    // Newlines are counted, so a last line that was cut off does not count.
    return int(d.count('\n'));
}

// Writes fail while `failWrites` is set; reads of `unreadable` paths fail.
class FaultyFiles : public StoreFiles {
public:
    std::atomic<bool> failWrites {false};
    std::atomic<int> writes {0};
    QString unreadable;
    std::atomic<bool> unreadableFails {true};
    Read read(const QString &path) override
    {
        if (!unreadable.isEmpty() && path == unreadable && unreadableFails) {
            Read r;
            // The pair of exists and error tells a file that is there but cannot be read from one
            // that is missing.
            r.exists = true;
            r.error = "Input/output error";
            return r;
        }
        return StoreFiles::read(path);
    }
    void writeAtomic(const QString &path, const QString &tmp, const QByteArray &data) override
    {
        // Failed attempts are counted too, and the throw comes before anything touches the disk.
        ++writes;
        if (failWrites) throw FileError("No space left on device (errno = 28)");
        StoreFiles::writeAtomic(path, tmp, data);
    }
    void append(const QString &path, const QByteArray &data) override
    {
        ++writes;
        if (failWrites) throw FileError("No space left on device (errno = 28)");
        StoreFiles::append(path, data);
    }
};

} // namespace palvero::test
