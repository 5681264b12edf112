#include "node/file_chunks.h"

#include "base/errors.h"

#include <QFile>
#include <QRegularExpression>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <cstring>

namespace palvero {

namespace {
// The last `units` code units of `s`, never starting inside a surrogate pair.
QString keepTail(const QString &s, qsizetype units)
{
    if (s.size() <= units) return s;
    QString tail = s.right(units);
    if (!tail.isEmpty() && tail.front().isLowSurrogate()) tail.remove(0, 1);
    return tail;
}
} // namespace

// Hashes the first `length` bytes of `path` on a worker thread.
QCoro::Task<std::optional<crypto::Sha256>> hashFilePrefix(QString path, qint64 length)
{
    QFuture<std::optional<crypto::Sha256>> hashing = QtConcurrent::run([path, length]() -> std::optional<crypto::Sha256> {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        crypto::Sha256 hash;
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        qint64 left = length;
        while (left > 0) {
            const qint64 n = f.read(buffer.data(), std::min<qint64>(left, buffer.size()));
            if (n <= 0) return std::nullopt;
            hash.add(QByteArrayView(buffer.constData(), n));
            left -= n;
        }
        return hash;
    });
    co_return co_await hashing;
}

QString safeFileName(const QString &raw)
{
    QString name = raw.mid(std::max(raw.lastIndexOf(QLatin1Char('/')), raw.lastIndexOf(QLatin1Char('\\'))) + 1);
    // Cut first, so that none of the rules below can be undone by it.
    name = keepTail(name, kMaxNameUnits);
    while (name.toUtf8().size() > kMaxNameBytes) name = keepTail(name, name.size() - 1);
    QString clean;
    clean.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            clean += c;
            clean += name[++i];
        } else if (c.unicode() < 0x20 || c.isSurrogate() || QStringLiteral("<>:\"|?*").contains(c)) {
            clean += QLatin1Char('_');
        } else {
            clean += c;
        }
    }
    clean = clean.trimmed();
    if (clean.isEmpty() || clean == QLatin1String(".") || clean == QLatin1String("..")) clean = QStringLiteral("file");
    if (clean.startsWith(QLatin1Char('.'))) clean.prepend(QLatin1Char('_'));
    while (!clean.isEmpty() && (clean.endsWith(QLatin1Char('.')) || clean.endsWith(QLatin1Char(' ')))) clean.chop(1);
    if (clean.isEmpty()) clean = QStringLiteral("file");
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\\.|$)"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(clean).hasMatch()) clean.prepend(QLatin1Char('_'));
    return clean;
}

QByteArray readChunk(QFile &source, const QByteArray &fid)
{
    QByteArray payload(fid.size() + kChunkBytes, Qt::Uninitialized);
    std::memcpy(payload.data(), fid.constData(), size_t(fid.size()));
    const qint64 n = source.read(payload.data() + fid.size(), kChunkBytes);
    if (n < 0) throw FileError(source.errorString());
    payload.truncate(fid.size() + n);
    return payload;
}

} // namespace palvero
