/*
 * Carries bytes between two ends, over a TCP socket or between two linked objects in memory, and
 * cuts the incoming bytes into frames. Both transports follow the same pattern: add() queues
 * without waiting, flush() waits until the backlog is small enough, and read() gives the next
 * chunk, null at the end of input, or a TimeoutError. Waiting coroutines sleep on wake-up objects
 * and check the state again after waking, so code that changes the state must also notify.
 * FrameReader sits on top and feeds chunks to its decoder until a frame is complete.
 */
#include "transport.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>

namespace palvero {

namespace {
QString numericAddress(const QHostAddress &a)
{
    // A socket that listens on IPv6 can report an IPv4 peer in mapped form; this turns it back
    // into the plain dotted form.
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : a.toString();
}

[[noreturn]] void timedOut(int ms)
{
    throw TimeoutError(QStringLiteral("Timed out after %1 ms").arg(ms));
}
} // namespace

SocketTransport::SocketTransport(QTcpSocket *socket) : _socket(socket)
{
    // The transport owns the socket from here on and deletes it in its destructor, so no Qt parent
    // may delete it as well.
    _socket->setParent(nullptr);
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A bounded read buffer lets TCP flow control hold back a peer that sends faster than we read.
    _socket->setReadBufferSize(kReadBuffer);
    _where = numericAddress(_socket->peerAddress());
    auto end = [this] {
        _ended = true;
        _readable.notifyAll();
        _writable.notifyAll();
    };
    QObject::connect(_socket, &QTcpSocket::readyRead, [this] { _readable.notifyAll(); });
    QObject::connect(_socket, &QTcpSocket::bytesWritten, [this] { _writable.notifyAll(); });
    QObject::connect(_socket, &QTcpSocket::disconnected, end);
    QObject::connect(_socket, &QTcpSocket::errorOccurred, end);
    // A socket that closed before the signals were connected will not report it again, so the end
    // is recorded here.
    if (_socket->state() != QAbstractSocket::ConnectedState) _ended = true;
}

SocketTransport::~SocketTransport()
{
    // Disconnected first, because abort() emits signals whose handlers would use this
    // half-destroyed object. deleteLater() allows for destruction from within one of the socket's
    // own signals.
    QObject::disconnect(_socket, nullptr, nullptr, nullptr);
    _socket->abort();
    _socket->deleteLater();
}

QCoro::Task<std::optional<QByteArray>> SocketTransport::read(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (true) {
        // Buffered bytes come before the end check, so data that arrived ahead of a close is still
        // handed out.
        if (_socket->bytesAvailable() > 0) co_return _socket->readAll();
        if (_ended) co_return std::nullopt;
        // The time left of one deadline for the whole call: a wake-up that brings no data does not
        // restart the limit.
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        if (!co_await _readable.wait(left)) timedOut(timeoutMs);
    }
}

void SocketTransport::add(QByteArray bytes)
{
    // Bytes added after the end are dropped silently; the caller learns of it from flush(), which
    // throws.
    if (_ended) return;
    _socket->write(bytes);
}

QCoro::Task<void> SocketTransport::flush()
{
    while (!_ended && _socket->bytesToWrite() > kFlushBound) co_await _writable.wait();
    if (_ended) throw SocketError("Connection closed");
}

void SocketTransport::destroy()
{
    // _ended alone is not enough to return: after an error the socket may still need the abort.
    if (_ended && _socket->state() == QAbstractSocket::UnconnectedState) return;
    _ended = true;
    _socket->abort();
    _readable.notifyAll();
    _writable.notifyAll();
}

std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> MemoryTransport::pair()
{
    auto a = std::make_shared<MemoryTransport>();
    auto b = std::make_shared<MemoryTransport>();
    a->_peer = b;
    b->_peer = a;
    return {a, b};
}

MemoryTransport::~MemoryTransport()
{
    // The peer can still read what is already in its inbox; its read() gives null after that.
    if (auto p = _peer.lock()) p->endInput();
}

QCoro::Task<std::optional<QByteArray>> MemoryTransport::read(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (true) {
        // Local destruction wins over queued data, whereas an end of input from the peer is looked
        // at once the inbox is empty.
        if (_destroyed) co_return std::nullopt;
        if (!_inbox.empty()) {
            QByteArray chunk = std::move(_inbox.front());
            _inbox.pop_front();
            _inboxBytes -= chunk.size();
            // Wakes the peer's flush(), which waits on this side's _drained because its backlog is
            // this inbox.
            _drained.notifyAll();
            co_return chunk;
        }
        if (_inputEnded) co_return std::nullopt;
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        if (!co_await _readable.wait(left)) timedOut(timeoutMs);
    }
}

void MemoryTransport::add(QByteArray bytes)
{
    auto p = _peer.lock();
    if (_destroyed || !p || p->_destroyed || p->_inputEnded || bytes.isEmpty()) return;
    // Counted before the move, which leaves bytes empty.
    p->_inboxBytes += bytes.size();
    p->_inbox.push_back(std::move(bytes));
    p->_readable.notifyAll();
}

QCoro::Task<void> MemoryTransport::flush()
{
    while (true) {
        if (_destroyed) throw SocketError("Connection closed");
        auto p = _peer.lock();
        if (!p || p->_destroyed || p->_inputEnded) throw SocketError("Connection closed");
        if (p->_inboxBytes <= kFlushBound) co_return;
        co_await p->_drained.wait();
    }
}

void MemoryTransport::endInput()
{
    _inputEnded = true;
    _readable.notifyAll();
    _drained.notifyAll();
}

void MemoryTransport::destroy()
{
    if (_destroyed) return;
    _destroyed = true;
    _inbox.clear();
    _inboxBytes = 0;
    _readable.notifyAll();
    _drained.notifyAll();
    if (auto p = _peer.lock()) p->endInput();
}

QCoro::Task<std::optional<Frame>> FrameReader::next(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (true) {
        // One chunk can hold several frames, so the decoder is emptied before more is read. The
        // deadline covers the whole frame: with a limit of 10 s, a first chunk after 3 s leaves 7
        // s for the rest.
        if (auto frame = _decoder.next()) co_return frame;
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        auto chunk = co_await _transport->read(left);
        // The end of input gives null even when part of a frame has been received.
        if (!chunk) co_return std::nullopt;
        _decoder.push(std::move(*chunk));
    }
}

} // namespace palvero
