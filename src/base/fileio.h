#pragma once
// Small POSIX file helpers shared by every writer that must not lose data.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QCoro/QCoroTask>

namespace palvero {

// Writes every byte (retrying short writes and EINTR); false with errno set on failure.
bool writeAll(int fd, QByteArrayView data);

// "Cannot <what> <path> (<step>): <reason> (errno = <n>)" from the current errno.
[[noreturn]] void throwFileError(const QString &what, const QString &path, const char *step, int err);

// Writes `data` to `<path>.tmp` (created exclusively, owner-only, flushed to disk) and renames
// it over `path`. A stale temporary from an earlier failed attempt is removed first.
void writeFileAtomically(const QString &path, QByteArrayView data, const QString &tmpPath = {});
// Makes a name just created or renamed in the folder of `path` durable; false (errno set) when
// the folder could not be synced.
bool syncFolderOf(const QString &path);
// The same on a worker thread, so the caller's thread never waits on the disk; failures reach the caller.
QCoro::Task<void> writeFileAtomicallyOffThread(QString path, QByteArray data);

} // namespace palvero
