#pragma once
// Small POSIX file helpers shared by every writer that must not lose data.

#include <QByteArrayView>
#include <QString>

namespace palvero {

// Writes every byte (retrying short writes and EINTR); false with errno set on failure.
bool writeAll(int fd, QByteArrayView data);

// "Cannot <what> <path> (<step>): <reason> (errno = <n>)" from the current errno.
[[noreturn]] void throwFileError(const QString &what, const QString &path, const char *step, int err);

} // namespace palvero
