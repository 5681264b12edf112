#include "wire/transport.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace palvero {

namespace {
// An IPv4-mapped IPv6 address comes out in plain dotted IPv4 form, so a peer is spelled the same
// whichever socket family reported it.
QString numericAddress(const QHostAddress &a)
{
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    return ok ? QHostAddress(v4).toString() : a.toString();
}

[[noreturn]] void timedOut(int ms)
{
    throw TimeoutError(QStringLiteral("Timed out after %1 ms").arg(ms));
}
} // namespace

// One epoll set for every connection of the process, itself watched by one notifier, so a turn
// of the event loop costs what is ready rather than what is open.
class OneWatchSet {
public:
    static inline bool enabled = false;
    static OneWatchSet &instance()
    {
        static OneWatchSet *set = new OneWatchSet; // lives as long as the process
        return *set;
    }
    // False when the set would not take the descriptor (out of memory, or past the user's
    // watch limit): the caller watches it on its own instead.
    bool update(SocketTransport *t)
    {
        const quint32 events = (t->_wantRead ? EPOLLIN : 0u) | (t->_wantWrite ? EPOLLOUT : 0u);
        // Nothing wanted: out of the set, or a hung-up socket would wake the loop without end.
        if (!events) {
            if (_byFd.remove(t->_fd)) ::epoll_ctl(_ep, EPOLL_CTL_DEL, t->_fd, nullptr);
            return true;
        }
        epoll_event ev {};
        ev.events = events;
        ev.data.fd = t->_fd;
        const bool known = _byFd.contains(t->_fd);
        if (::epoll_ctl(_ep, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, t->_fd, &ev) != 0) {
            if (known) ::epoll_ctl(_ep, EPOLL_CTL_DEL, t->_fd, nullptr);
            _byFd.remove(t->_fd);
            return false;
        }
        _byFd.insert(t->_fd, t);
        return true;
    }
    void forget(SocketTransport *t)
    {
        const auto it = _byFd.constFind(t->_fd);
        if (it == _byFd.cend() || *it != t) return;
        _byFd.erase(it);
        ::epoll_ctl(_ep, EPOLL_CTL_DEL, t->_fd, nullptr);
    }

private:
    OneWatchSet() : _ep(::epoll_create1(EPOLL_CLOEXEC)), _notifier(_ep, QSocketNotifier::Read)
    {
        QObject::connect(&_notifier, &QSocketNotifier::activated, [this] {
            epoll_event events[256];
            const int n = ::epoll_wait(_ep, events, 256, 0);
            for (int i = 0; i < n; ++i) {
                // Looked up again each time: an earlier handler may have ended this one.
                SocketTransport *t = _byFd.value(events[i].data.fd);
                if (t) t->_onEvents(events[i].events);
            }
        });
    }
    int _ep;
    QSocketNotifier _notifier;
    QHash<int, SocketTransport *> _byFd;
};

void SocketTransport::holdManyConnections() { OneWatchSet::enabled = true; }

void SocketTransport::_watchRead(bool on)
{
    if (_inSet && _wantRead != on) {
        _wantRead = on;
        if (!OneWatchSet::instance().update(this)) _watchAlone();
    }
    if (!_inSet && _readNotifier) _readNotifier->setEnabled(on);
}

void SocketTransport::_watchWrite(bool on)
{
    if (_inSet && _wantWrite != on) {
        _wantWrite = on;
        if (!OneWatchSet::instance().update(this)) _watchAlone();
    }
    if (!_inSet && _writeNotifier) _writeNotifier->setEnabled(on);
}

void SocketTransport::_watchAlone()
{
    _inSet = false;
    _readNotifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    _writeNotifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Write);
    _readNotifier->setEnabled(_wantRead);
    _writeNotifier->setEnabled(_wantWrite);
    QObject::connect(_readNotifier.get(), &QSocketNotifier::activated, [this] {
        const auto self = weak_from_this().lock();
        _becameReadable();
    });
    QObject::connect(_writeNotifier.get(), &QSocketNotifier::activated, [this] {
        const auto self = weak_from_this().lock();
        _writeSome();
    });
}

void SocketTransport::_becameReadable()
{
    _watchRead(false);
    _readable.notifyAll();
}

qint64 SocketTransport::acknowledged() const
{
    int unacked = 0;
    if (_fd < 0 || ::ioctl(_fd, SIOCOUTQ, &unacked) != 0) return _sent;
    return _sent - unacked;
}

void SocketTransport::_onEvents(quint32 events)
{
    const auto self = weak_from_this().lock();
    const bool failed = events & (EPOLLERR | EPOLLHUP);
    if (_wantRead && (failed || (events & EPOLLIN))) _becameReadable();
    if (_wantWrite && (failed || (events & EPOLLOUT))) _writeSome();
}

SocketTransport::SocketTransport(int fd) : _fd(fd)
{
    if (_fd < 0) {
        _ended = true;
        return;
    }
    ::fcntl(_fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Fixed 1 MiB kernel buffers: enough for a LAN's bandwidth-delay product, and steadier
    // than autotuning for bulk file data.
    const int buffer = int(kSocketBuffer);
    ::setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    refreshPeer();
    if (OneWatchSet::enabled)
        _inSet = true;
    else
        _watchAlone();
}

// When the socket is not connected yet, getpeername() fails and _where keeps its earlier value;
// connectTcp() therefore calls this again once the connection stands.
void SocketTransport::refreshPeer()
{
    sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    if (::getpeername(_fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        _where = numericAddress(QHostAddress(reinterpret_cast<sockaddr *>(&peer)));
}

SocketTransport::~SocketTransport()
{
    // The notifiers may be in the middle of emitting: let the loop delete them.
    for (auto *n : {_readNotifier.release(), _writeNotifier.release()}) {
        if (!n) continue;
        n->setEnabled(false);
        n->disconnect();
        n->deleteLater();
    }
    if (_inSet) OneWatchSet::instance().forget(this);
    if (_fd >= 0) ::close(_fd);
}

void SocketTransport::_end()
{
    if (_ended) return;
    const auto self = weak_from_this().lock();
    _ended = true;
    _watchRead(false);
    _watchWrite(false);
    _out.clear();
    _outBytes = 0;
    _readable.notifyAll();
    _writable.notifyAll();
}

QCoro::Task<std::optional<QByteArray>> SocketTransport::read(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    // A peer that sends faster than this end reads would otherwise never let the loop turn:
    // every read would find data, and nothing else (other peers, the window) would run.
    if (++_readsWithoutTurn > kReadsPerTurn) {
        _readsWithoutTurn = 0;
        WakeUp turn;
        co_await turn.wait(0);
    }
    while (true) {
        if (_ended) co_return std::nullopt;
        // One reused buffer: a small read is copied out at its own size, so a peer that drips
        // bytes pins only those bytes; a large one hands the buffer over, wasting at most half.
        // With many connections, mostly idle, one buffer serves them all and every read is copied.
        static QByteArray shared;
        QByteArray &buffer = _inSet ? shared : _readBuffer;
        if (buffer.size() != kReadChunk) buffer = QByteArray(kReadChunk, Qt::Uninitialized);
        const ssize_t n = ::recv(_fd, buffer.data(), size_t(buffer.size()), 0);
        if (n > 0) {
            _received += n;
            if (_inSet || n < kReadChunk / 2) co_return QByteArray(buffer.constData(), n);
            QByteArray chunk = std::move(buffer);
            buffer = QByteArray();
            chunk.truncate(n);
            co_return chunk;
        }
        if (n == 0) {
            _end();
            co_return std::nullopt;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            _end();
            co_return std::nullopt;
        }
        _readsWithoutTurn = 0; // waiting lets the loop turn
        _watchRead(true);
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        if (!co_await _readable.wait(left)) {
            _watchRead(false);
            timedOut(timeoutMs);
        }
    }
}

void SocketTransport::add(QByteArray bytes)
{
    if (_ended || bytes.isEmpty()) return;
    _outBytes += bytes.size();
    _out.push_back(std::move(bytes));
    // Written when the loop next turns, so frames queued meanwhile leave in one system call.
    _watchWrite(true);
}

void SocketTransport::_writeSome()
{
    while (!_out.empty()) {
        iovec parts[64];
        int count = 0;
        for (auto it = _out.begin(); it != _out.end() && count < 64; ++it, ++count) {
            const qsizetype skip = count == 0 ? _outOffset : 0;
            parts[count].iov_base = const_cast<char *>(it->constData() + skip);
            parts[count].iov_len = size_t(it->size() - skip);
        }
        msghdr msg {};
        msg.msg_iov = parts;
        msg.msg_iovlen = size_t(count);
        ssize_t n = ::sendmsg(_fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            _end();
            return;
        }
        _outBytes -= n;
        _sent += n;
        while (n > 0) {
            const qsizetype left = _out.front().size() - _outOffset;
            if (n < left) {
                _outOffset += n;
                break;
            }
            n -= left;
            _out.pop_front();
            _outOffset = 0;
        }
    }
    _watchWrite(!_out.empty());
    if (_outBytes <= kFlushBound) _writable.notifyAll();
}

QCoro::Task<void> SocketTransport::flush()
{
    // The bytes leave when the loop next turns, together with whatever else was queued by
    // then: bulk streams take few system calls and the receiving end gets its turn.
    while (!_ended && _outBytes > kFlushBound) co_await _writable.wait();
    // _end() sets _outBytes to 0, which also ends the loop above, so without this check a lost
    // connection would look like a finished flush.
    if (_ended) throw SocketError("Connection closed");
}

QCoro::Task<bool> SocketTransport::drain(int stallMs)
{
    const auto self = shared_from_this();
    // Progress is what the peer acknowledged, not what the kernel took: the kernel takes more
    // only once a good part of its buffer is acknowledged, which a slow link may take a while.
    QElapsedTimer still;
    still.start();
    qint64 last = acknowledged();
    while (!_ended && _outBytes > kFlushBound) {
        if (co_await _writable.wait(std::max(1, stallMs / 4))) continue;
        // A few bytes now and then are the kernel probing a closed window, not progress.
        if (const qint64 now = acknowledged(); now - last >= 4 * 1024) {
            last = now;
            still.restart();
        } else if (still.elapsed() >= stallMs) {
            co_return false;
        }
    }
    co_return !_ended;
}

void SocketTransport::destroy()
{
    // Both _writeSome() and _end() wake coroutines, and one of those may drop the last outside
    // reference.
    const auto self = weak_from_this().lock();
    if (_fd >= 0 && !_ended) {
        // Bytes already handed to us still go out, as they would from a closed socket.
        if (!_out.empty()) _writeSome();
        ::shutdown(_fd, SHUT_RDWR);
    }
    _end();
}

// Overrides the Qt hook so that no QTcpSocket is created. The callback receives the raw descriptor
// and must close it; with no callback set it is closed here, or it would leak.
void TcpListener::incomingConnection(qintptr fd)
{
    if (onConnection)
        onConnection(int(fd));
    else
        ::close(int(fd));
}

QCoro::Task<std::shared_ptr<SocketTransport>> connectTcp(QHostAddress address, quint16 port, int timeoutMs)
{
    bool v4 = false;
    const quint32 ip4 = address.toIPv4Address(&v4);
    sockaddr_storage sa {};
    socklen_t len = 0;
    // An IPv4-mapped IPv6 address also takes this branch and gets an IPv4 socket.
    if (v4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&sa);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(ip4);
        len = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR a = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &a, 16);
        len = sizeof(sockaddr_in6);
    } else {
        throw ArgumentError(QStringLiteral("Not an IP address: %1").arg(address.toString()));
    }
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SocketError(QStringLiteral("Cannot create a socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // The transport owns the descriptor from here on, so it is closed on each throw below. Its
    // constructor also sets the buffer sizes before connect(), which TCP needs to agree on a
    // window scale that fits them.
    auto transport = std::make_shared<SocketTransport>(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved first, because the system calls inside destroy() may overwrite errno.
        const int err = errno;
        transport->destroy();
        throw SocketError(QStringLiteral("Connection failed (%1:%2): %3 (errno = %4)")
                              .arg(address.toString()).arg(port).arg(QString::fromLocal8Bit(std::strerror(err))).arg(err));
    }
    if (rc != 0) {
        QSocketNotifier writable(fd, QSocketNotifier::Write);
        WakeUp ready;
        QObject::connect(&writable, &QSocketNotifier::activated, [&] {
            writable.setEnabled(false);
            ready.notifyAll();
        });
        if (!co_await ready.wait(timeoutMs)) {
            transport->destroy();
            throw TimeoutError(QStringLiteral("Connection timed out (%1:%2)").arg(address.toString()).arg(port));
        }
        // Writable means that the attempt is over, not that it succeeded; SO_ERROR holds 0 or the
        // reason for the failure.
        int err = 0;
        socklen_t errLen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
        if (err != 0) {
            transport->destroy();
            throw SocketError(QStringLiteral("Connection failed (%1:%2): %3 (errno = %4)")
                                  .arg(address.toString()).arg(port).arg(QString::fromLocal8Bit(std::strerror(err))).arg(err));
        }
    }
    transport->refreshPeer();
    co_return transport;
}

// The ends refer to each other weakly; strong references would form a cycle and neither would ever
// be freed.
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
    if (auto p = _peer.lock()) p->endInput();
}

QCoro::Task<std::optional<QByteArray>> MemoryTransport::read(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(timeoutMs));
    while (true) {
        if (_destroyed) co_return std::nullopt;
        // Looked at before _inputEnded, so chunks that arrived before the peer closed are still
        // delivered.
        if (!_inbox.empty()) {
            QByteArray chunk = std::move(_inbox.front());
            _inbox.pop_front();
            _inboxBytes -= chunk.size();
            _drained.notifyAll();
            co_return chunk;
        }
        if (_inputEnded) co_return std::nullopt;
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        if (!co_await _readable.wait(left)) timedOut(timeoutMs);
    }
}

// Puts the bytes straight into the peer's inbox. When either end is gone they are dropped
// silently, and the next flush() reports it.
void MemoryTransport::add(QByteArray bytes)
{
    const auto self = weak_from_this().lock();
    auto p = _peer.lock();
    if (_destroyed || !p || p->_destroyed || p->_inputEnded || bytes.isEmpty()) return;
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
        // The strong reference p lives across the wait, so the peer's _drained cannot vanish while
        // this coroutine sleeps on it.
        co_await p->_drained.wait();
    }
}

void MemoryTransport::endInput()
{
    const auto self = weak_from_this().lock();
    _inputEnded = true;
    _readable.notifyAll();
    // Wakes the other end's flush(), which would otherwise wait for a reader that may never drain
    // the inbox.
    _drained.notifyAll();
}

// Discards this side's unread input, while the peer may still read what it already holds before it
// sees the end.
void MemoryTransport::destroy()
{
    if (_destroyed) return;
    const auto self = weak_from_this().lock();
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
        if (auto frame = _decoder.next()) co_return frame;
        const int left = timeoutMs < 0 ? -1 : int(std::max<qint64>(0, deadline.remainingTime()));
        auto readStep = _transport->read(left);
        auto chunk = co_await readStep;
        if (!chunk) co_return std::nullopt;
        _decoder.push(std::move(*chunk));
    }
}

} // namespace palvero
