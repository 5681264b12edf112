/*
 * Writes a whole buffer to a descriptor and turns a failed file step into a FileError naming the
 * step, the path and the errno.
 */
#include "fileio.h"

#include "errors.h"

#include <cerrno>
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
        // After a short write of 4 out of 10 bytes, the next call sends the remaining 6.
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

} // namespace palvero
