#pragma once
// Length-prefixed frames and the validators every receiver applies to values from other
// machines; the JSON rules come from base/json.h.

#include "base/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <deque>
#include <optional>

namespace palvero {

constexpr qsizetype kMaxFramePayload = 1048576;

QByteArray encodeFrame(QByteArrayView payload);

// One decoded frame payload. When the frame lay inside one received chunk it shares that
// chunk's buffer instead of copying it.
class Frame {
public:
    Frame() = default;
    Frame(QByteArray owner, qsizetype offset, qsizetype size)
        : _owner(std::move(owner)), _offset(offset), _size(size) {}
    QByteArrayView view() const { return QByteArrayView(_owner.constData() + _offset, _size); }
    qsizetype size() const { return _size; }
    QByteArray toByteArray() const;
    const char *data() const { return _owner.constData() + _offset; }
    // True when the payload lives in `chunk`'s buffer (no copy was made).
    bool sharesBuffer(const QByteArray &chunk) const;

private:
    QByteArray _owner;
    qsizetype _offset = 0, _size = 0;
};

// Turns byte chunks into frames. The consumer pushes what arrived and pulls frames one at a
// time, so nothing is decoded ahead of the consumer. A frame split over many chunks is joined
// once, when its last byte is there.
class FrameDecoder {
public:
    static constexpr qsizetype kJoinBelow = 16 * 1024;
    void push(QByteArray chunk);
    // The next complete frame, or nothing until more bytes arrive. Throws FormatError
    // "Frame too large: <N> bytes" as soon as such a prefix is readable, and again on every
    // later call.
    std::optional<Frame> next();
    // A smaller limit for frames not yet read (the hello of a stranger is small).
    void setLimit(qsizetype maxPayload) { _limit = maxPayload; }
    qsizetype buffered() const { return _total; }
    qsizetype pieces() const { return qsizetype(_chunks.size()); } // separate buffers held

private:
    bool peek(char *out, qsizetype n) const;
    QByteArray take(qsizetype n);
    void skip(qsizetype n);

    std::deque<QByteArray> _chunks;
    qsizetype _head = 0;  // read position in _chunks.front()
    qsizetype _total = 0; // unread bytes over all chunks
    qint64 _failedWith = -1;
    qsizetype _limit = kMaxFramePayload;
};

} // namespace palvero
