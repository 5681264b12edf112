#include "wire/protocol.h"

#include "base/errors.h"

#include <QtEndian>
#include <cstring>
#include <nlohmann/json.hpp>

namespace palvero {

QByteArray encodeFrame(QByteArrayView payload)
{
    QByteArray out(4 + payload.size(), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(payload.size()), out.data());
    if (!payload.isEmpty()) std::memcpy(out.data() + 4, payload.data(), size_t(payload.size()));
    return out;
}

QByteArray Frame::toByteArray() const
{
    if (_offset == 0 && _size == _owner.size()) return _owner;
    return QByteArray(data(), _size);
}

bool Frame::sharesBuffer(const QByteArray &chunk) const
{
    return _owner.constData() == chunk.constData();
}

void FrameDecoder::push(QByteArray chunk)
{
    if (chunk.isEmpty()) return;
    _total += chunk.size();
    // Small pieces are joined as they come (up to about 16 KiB each), so a peer that sends a
    // large frame a few bytes at a time pins about that frame, not a block and a header per
    // piece. Large reads are never copied.
    if (!_chunks.empty() && chunk.size() < kJoinBelow && _chunks.back().size() < kJoinBelow) {
        // Only the front chunk can hold bytes already read, and it is the one being appended to
        // just when it is alone. Those bytes are cut off first: with _head at 100 in a 300-byte
        // chunk, 200 stay. _total counts unread bytes and needs no change.
        if (_chunks.size() == 1 && _head > 0) {
            _chunks.front() = _chunks.front().mid(_head);
            _head = 0;
        }
        _chunks.back().append(chunk);
        return;
    }
    _chunks.push_back(std::move(chunk));
}

bool FrameDecoder::peek(char *out, qsizetype n) const
{
    if (_total < n) return false;
    qsizetype pos = _head;
    for (const QByteArray &c : _chunks) {
        const qsizetype k = std::min(n, c.size() - pos);
        std::memcpy(out, c.constData() + pos, size_t(k));
        out += k;
        n -= k;
        pos = 0;
        if (n == 0) break;
    }
    return true;
}

void FrameDecoder::skip(qsizetype n)
{
    // The caller must know that n bytes are buffered. A chunk read to its end is dropped at once,
    // so _head stays inside the front chunk.
    _total -= n;
    while (n > 0) {
        const qsizetype left = _chunks.front().size() - _head;
        if (n < left) {
            _head += n;
            return;
        }
        n -= left;
        _chunks.pop_front();
        _head = 0;
    }
}

QByteArray FrameDecoder::take(qsizetype n)
{
    QByteArray out(n, Qt::Uninitialized);
    peek(out.data(), n);
    skip(n);
    return out;
}

std::optional<Frame> FrameDecoder::next()
{
    if (_failedWith >= 0)
        throw FormatError(QStringLiteral("Frame too large: %1 bytes").arg(_failedWith));
    char prefix[4];
    if (!peek(prefix, 4)) return std::nullopt;
    const quint32 n = qFromBigEndian<quint32>(prefix);
    if (qsizetype(n) > _limit) {
        // Past a refused length the next frame's start is unknown, so the buffer is dropped and
        // the size kept for later calls.
        _failedWith = n;
        _chunks.clear();
        _total = 0;
        _head = 0;
        throw FormatError(QStringLiteral("Frame too large: %1 bytes").arg(n));
    }
    if (_total < 4 + qsizetype(n)) return std::nullopt;
    const QByteArray &first = _chunks.front();
    // A 10-byte payload at the start of a 20-byte chunk needs 14 bytes and fits. The Frame holds
    // its own reference to the buffer, so skip may drop the chunk.
    if (first.size() - _head >= 4 + qsizetype(n)) {
        Frame frame(first, _head + 4, n);
        skip(4 + n);
        return frame;
    }
    skip(4);
    QByteArray joined = take(n);
    return Frame(joined, 0, n);
}

} // namespace palvero
