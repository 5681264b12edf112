#pragma once
// Byte pipes under a secure channel: a direct TCP socket, or (in tests) an in-memory pair.

#include "base/async.h"
#include "wire/protocol.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <functional>
#include <QCoro/QCoroTask>
#include <deque>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace palvero {

// Transports are owned by shared pointers: waking a reader can end the last owner's life, so
// every method that wakes coroutines keeps the object alive until it returns.
class Transport : public std::enable_shared_from_this<Transport> {
public:
    virtual ~Transport() = default;
    // The next received chunk; nothing once the input has ended. A time limit (ms) makes it
    // throw TimeoutError instead of waiting longer; no bytes are lost by that.
    virtual QCoro::Task<std::optional<QByteArray>> read(int timeoutMs = -1) = 0;
    virtual void add(QByteArray bytes) = 0;
    // Completes once the queued bytes have left this process down to a small bound, so a fast
    // sender is held back by a slow receiver. Throws SocketError when the connection is gone.
    virtual QCoro::Task<void> flush() = 0;
    virtual void destroy() = 0;
    virtual QString where() const = 0;
    virtual bool isRelayed() const = 0;
};

// A TCP connection driven straight on its descriptor: bytes go from our buffers to the kernel
// and back with no socket-class buffer in between, and nothing is read from the kernel until
// the consumer asks, so TCP flow control holds back a peer that sends faster than we read.
class SocketTransport final : public Transport {
public:
    static constexpr qint64 kFlushBound = 256 * 1024;
    static constexpr qint64 kReadChunk = 256 * 1024;
    // Reads that find data at once, in a row, before the loop is let turn once.
    static constexpr int kReadsPerTurn = 8;
    static constexpr qint64 kSocketBuffer = 1024 * 1024;

    // Takes ownership of a connected TCP descriptor and sets TCP no-delay on it.
    explicit SocketTransport(int fd);
    // For a process that holds thousands of connections, from now on: they are watched through
    // one epoll set instead of a notifier each (else every turn of the loop polls them all), and
    // read through one shared buffer instead of one each.
    static void holdManyConnections();
    ~SocketTransport() override;

    QCoro::Task<std::optional<QByteArray>> read(int timeoutMs = -1) override;
    void add(QByteArray bytes) override;
    QCoro::Task<void> flush() override;
    void destroy() override;
    QString where() const override { return _where; }
    bool isRelayed() const override { return false; }
    void refreshPeer();
    qint64 queued() const { return _outBytes; } // bytes not yet handed to the kernel
    qint64 received() const { return _received; } // bytes read from the peer so far
    qint64 sent() const { return _sent; }         // bytes handed to the kernel so far
    qint64 acknowledged() const;                  // of those, the bytes the peer has acknowledged
    // Like flush, for as long as the peer keeps acknowledging bytes: false once it has
    // acknowledged under 4 KiB for `stallMs` (or the connection is gone), so one stalled reader
    // cannot hold its sender.
    QCoro::Task<bool> drain(int stallMs);

private:
    friend class OneWatchSet;
    void _writeSome();
    void _end();
    void _watchRead(bool on);
    void _watchWrite(bool on);
    void _watchAlone(); // a notifier of its own for each direction
    void _onEvents(quint32 events);
    void _becameReadable(); // stops watching until the next read asks

    int _fd = -1;
    bool _inSet = false; // watched through the one set, not the notifiers
    bool _wantRead = false, _wantWrite = false;
    QString _where;
    QByteArray _readBuffer;
    std::deque<QByteArray> _out;
    qsizetype _outOffset = 0; // into _out.front()
    qint64 _outBytes = 0;
    qint64 _received = 0;
    int _readsWithoutTurn = 0;
    qint64 _sent = 0;
    bool _ended = false;
    std::unique_ptr<QSocketNotifier> _readNotifier, _writeNotifier;
    WakeUp _readable, _writable;
};

// Opens a TCP connection; a refused or unreachable peer fails at once, silence after
// `timeoutMs`. Throws SocketError or TimeoutError.
QCoro::Task<std::shared_ptr<SocketTransport>> connectTcp(QHostAddress address, quint16 port, int timeoutMs);

// Listens on TCP and hands each accepted connection's descriptor to `onConnection`.
class TcpListener : public QTcpServer {
public:
    std::function<void(int fd)> onConnection;

protected:
    void incomingConnection(qintptr fd) override;
};

// Two connected ends in one process, for tests.
class MemoryTransport final : public Transport {
public:
    static constexpr qint64 kFlushBound = 256 * 1024;
    static std::pair<std::shared_ptr<MemoryTransport>, std::shared_ptr<MemoryTransport>> pair();
    ~MemoryTransport() override;

    QCoro::Task<std::optional<QByteArray>> read(int timeoutMs = -1) override;
    void add(QByteArray bytes) override;
    QCoro::Task<void> flush() override;
    void destroy() override;
    QString where() const override { return QStringLiteral("memory"); }
    bool isRelayed() const override { return _relayed; }
    void setRelayed(bool relayed) { _relayed = relayed; }
    // Ends this side's input as if the peer had closed its sending direction.
    void endInput();

private:
    std::deque<QByteArray> _inbox;
    qint64 _inboxBytes = 0;
    bool _inputEnded = false, _destroyed = false, _relayed = false;
    std::weak_ptr<MemoryTransport> _peer;
    WakeUp _readable, _drained;
};

// Pulls frames off a transport one at a time.
class FrameReader {
public:
    explicit FrameReader(std::shared_ptr<Transport> transport) : _transport(std::move(transport)) {}
    // The next frame, or nothing when the input ended. Throws FormatError or TimeoutError.
    QCoro::Task<std::optional<Frame>> next(int timeoutMs = -1);
    void setLimit(qsizetype maxPayload) { _decoder.setLimit(maxPayload); }

private:
    std::shared_ptr<Transport> _transport;
    FrameDecoder _decoder;
};

} // namespace palvero
