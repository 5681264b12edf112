#include "base/fileio.h"

#include "base/errors.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtConcurrent>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

namespace palvero {

bool writeAll(int fd, QByteArrayView data)
{
    const char *p = data.data();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write, say 4 of 10 bytes, the loop resumes at offset 4 with 6 left.
        p += n;
        left -= n;
    }
    return true;
}

void throwFileError(const QString &what, const QString &path, const char *step, int err)
{
    throw FileError(QStringLiteral("Cannot %1 %2 (%3): %4 (errno = %5)")
                        .arg(what, path, QLatin1String(step), QString::fromLocal8Bit(std::strerror(err)))
                        .arg(err));
}

void writeFileAtomically(const QString &path, QByteArrayView data, const QString &tmpPathIn)
{
    const QString tmpPath = tmpPathIn.isEmpty() ? path + QStringLiteral(".tmp") : tmpPathIn;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw FileError(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()));
    const QByteArray tmp = QFile::encodeName(tmpPath);
    int fd = -1;
    auto failWith = [&](const char *step) { throwFileError(QStringLiteral("write"), path, step, errno); };
    auto failAndRemove = [&](const char *step) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.constData());
        throwFileError(QStringLiteral("write"), path, step, err);
    };
    if (::unlink(tmp.constData()) != 0 && errno != ENOENT) failWith("remove stale temporary");
    fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failWith("create");
    if (!writeAll(fd, data)) failAndRemove("write");
    if (::fsync(fd) != 0) failAndRemove("flush");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        throwFileError(QStringLiteral("write"), path, "close", err);
    }
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int err = errno;
        ::unlink(tmp.constData());
        throwFileError(QStringLiteral("write"), path, "rename", err);
    }
    // Make the rename itself durable.
    syncFolderOf(path);
}

bool syncFolderOf(const QString &path)
{
    const int dfd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const bool ok = ::fsync(dfd) == 0;
    const int err = errno;
    ::close(dfd);
    errno = err;
    return ok;
}

QCoro::Task<void> writeFileAtomicallyOffThread(QString path, QByteArray data)
{
    // The exception travels as a plain value, so the awaiting side rethrows it with its original
    // type.
    QFuture<std::exception_ptr> writing = QtConcurrent::run([path, data]() -> std::exception_ptr {
        try {
            writeFileAtomically(path, data);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    const std::exception_ptr failure = co_await writing;
    if (failure) std::rethrow_exception(failure);
}

} // namespace palvero
