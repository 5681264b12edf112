#pragma once
// Files as both the one-to-one and the group transfers handle them: chunk size, names made safe
// to save, hashing, and reading a file chunk by chunk.

#include "crypto/crypto.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

class QFile;

namespace palvero {

constexpr qsizetype kChunkBytes = 65536;
constexpr int kMaxNameUnits = 200; // UTF-16 code units
// Leaves room under Linux's 255 bytes for a "_" in front and " (10000)" behind.
constexpr int kMaxNameBytes = 240;

// A peer's file name as one that is safe to save under: no folders, controls or reserved names.
QString safeFileName(const QString &name);
// The SHA-256 of the first `length` bytes of `path`, read on a worker thread; nothing when the
// file cannot be read that far.
QCoro::Task<std::optional<crypto::Sha256>> hashFilePrefix(QString path, qint64 length);
// The next chunk of `source` behind the file's id, in one buffer the channel sends as it is;
// only the id at the end of the file. Throws FileError.
QByteArray readChunk(QFile &source, const QByteArray &fid);

} // namespace palvero
