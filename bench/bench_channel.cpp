// Secure channel figures: bulk throughput, memory under a slow receiver, handshake rate.
#include "base/allocator.h"
#include "wire/secure_channel.h"
#include "bench_util.h"

#include <QHostAddress>
#include <QThread>
#include <atomic>
#include <nlohmann/json.hpp>

using namespace palvero;
using namespace palvero::bench;

namespace {

// Put in front of every chunk, which makes each payload 36 + 65,536 = 65,572 bytes.
const QByteArray kTransferId = "123e4567-e89b-42d3-a456-426614174000";
constexpr int kChunk = 64 * 1024;

// Joins both ends of one loopback connection on this thread. The accept callback may run before or
// after connectTcp() finishes, so the loop turns events until it has.
std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transport>> tcpPair(TcpListener &server)
{
    std::shared_ptr<Transport> accepted;
    server.onConnection = [&](int fd) { accepted = std::make_shared<SocketTransport>(fd); };
    auto client = run(connectTcp(QHostAddress::LocalHost, server.serverPort(), 3000));
    while (!accepted) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    // The callback refers to a local variable of this function, so it must be gone before the
    // return.
    server.onConnection = nullptr;
    return {client, accepted};
}

struct Pair {
    std::shared_ptr<SecureChannel> a, b;
};

// Both handshakes exist before either is waited for, because each end needs the other's messages.
// Waiting for one before creating the other would never finish.
Pair channelPair(TcpListener &server)
{
    const Identity ia = Identity::generate("a"), ib = Identity::generate("b");
    auto [ta, tb] = tcpPair(server);
    auto hb = SecureChannel::handshake(tb, ib, std::nullopt, false);
    auto ha = SecureChannel::handshake(ta, ia, std::nullopt, true);
    return {run(std::move(ha)), run(std::move(hb))};
}

// The coroutine takes the channel by value, so its frame keeps the channel alive across
// suspensions. Each send is awaited before the next starts, so this loop never piles up chunks of
// its own.
QCoro::Task<void> sendChunks(std::shared_ptr<SecureChannel> ch, qint64 count)
{
    const QByteArray payload = kTransferId + QByteArray(kChunk, 'x');
    for (qint64 i = 0; i < count; ++i) co_await ch->_send(SecureChannel::kindChunk, payload);
}

QCoro::Task<qint64> receiveChunks(std::shared_ptr<SecureChannel> ch, qint64 count, int pauseEvery)
{
    qint64 bytes = 0;
    WakeUp never;
    for (qint64 i = 0; i < count; ++i) {
        auto m = co_await ch->next();
        // A stream that ends early is an error, because a rate worked out from part of the data
        // would mislead.
        if (!m) throw SocketError("stream ended early");
        bytes += m->data.size();
        // A slow consumer: a 1 ms pause every few chunks.
        if (pauseEvery > 0 && i % pauseEvery == 0) co_await never.wait(1);
    }
    co_return bytes;
}

int bulk()
{
    TcpListener server;
    server.listen(QHostAddress::LocalHost, 0);
    const double limit = chachaMBps();
    auto [a, b] = channelPair(server);
    const qint64 count = 8192; // 512 MiB
    QElapsedTimer t;
    t.start();
    auto sender = sendChunks(a, count);
    const qint64 bytes = run(receiveChunks(b, count, 0));
    run(std::move(sender));
    const double mbps = double(bytes) / (t.nsecsElapsed() / 1e9) / 1e6;
    const double ratio = mbps / limit;
    std::printf("bulk: %.0f MB/s of 64 KiB chunks through one channel over loopback TCP (both ends on one thread)\n"
                "      single-core ChaCha20-Poly1305 on 64 KiB buffers: %.0f MB/s -> %.1f %% (goal >= 45 %%, ceiling 50 %%) %s\n",
                mbps, limit, ratio * 100, ratio >= 0.45 ? "PASS" : "FAIL");
    return ratio >= 0.45 ? 0 : 1;
}

int memory()
{
    TcpListener server;
    server.listen(QHostAddress::LocalHost, 0);
    auto [a, b] = channelPair(server);
    // Read after the channel is up, so its fixed cost belongs to the idle figure. The peak is
    // reset next, so that VmHWM later covers only the streaming.
    const long idleKb = statusKb("VmRSS:");
    resetPeak();
    const qint64 count = 16384; // 1 GiB
    QElapsedTimer t;
    t.start();
    auto sender = sendChunks(a, count);
    const qint64 bytes = run(receiveChunks(b, count, 4));
    run(std::move(sender));
    const long peakKb = statusKb("VmHWM:");
    // Sender and receiver share this process, so the figure includes what both ends hold in
    // memory.
    const double aboveMb = (peakKb - idleKb) / 1024.0;
    std::printf("memory: %.0f MiB streamed to a slow receiver (%.0f MB/s); peak %.1f MB above the idle %.1f MB "
                "(target < 64 MB) %s\n",
                bytes / 1048576.0, bytes / (t.nsecsElapsed() / 1e9) / 1e6, aboveMb, idleKb / 1024.0,
                aboveMb < 64 ? "PASS" : "FAIL");
    return aboveMb < 64 ? 0 : 1;
}

// The responder end runs on its own thread with its own event loop, like a second node.
class Responder : public QThread {
public:
    std::atomic<int> completed {0};
    std::atomic<int> failures {0};
    // Stays 0 until the listener has its port; handshakes() polls it from the other thread to know
    // when it can connect.
    std::atomic<quint16> port {0};
    // The listener and its sockets are created here and not in a constructor, so they belong to
    // this thread and are served by its exec().
    void run() override
    {
        const Identity id = Identity::generate("server");
        TcpListener server;
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        server.onConnection = [&](int fd) {
            // Everything is passed as a parameter because parameters are copied into the coroutine
            // frame. Captures would live in the temporary lambda object, which is gone once the
            // coroutine suspends.
            [](Responder *self, std::shared_ptr<Transport> t, Identity id) -> QCoro::Task<void> {
                try {
                    auto ch = co_await SecureChannel::handshake(t, id, std::nullopt, false);
                    ++self->completed;
                    ch->close();
                } catch (const std::exception &e) {
                    // Nobody awaits this task, so errors are handled inside it. Only the first is
                    // printed; the rest are counted.
                    if (self->failures++ == 0) std::fprintf(stderr, "responder failed: %s\n", e.what());
                }
            }(this, std::make_shared<SocketTransport>(fd), id);
        };
        exec();
    }
};

// The two counters are references, so the caller must outlive the coroutine; handshakes() loops
// until each one has counted itself as done or failed. They need no lock, since both run on the
// main thread.
QCoro::Task<void> initiate(quint16 port, Identity id, int &done, int &failed)
{
    try {
    auto transport = co_await connectTcp(QHostAddress::LocalHost, port, 3000);
    auto ch = co_await SecureChannel::handshake(transport, id, std::nullopt, true);
    ch->close();
    ++done;
    } catch (const std::exception &e) {
        if (failed++ == 0) std::fprintf(stderr, "handshake failed: %s\n", e.what());
    }
}

double primitivesPerSecond()
{
    const Identity a = Identity::generate("a"), b = Identity::generate("b");
    QElapsedTimer t;
    t.start();
    int n = 0;
    for (; t.elapsed() < 1500; ++n) {
        // Both ends of one handshake: ephemeral keys, three signatures each, three
        // verifications each, the shared secrets and the key derivations.
        const auto ea = crypto::X25519Key::generate(), eb = crypto::X25519Key::generate();
        const Json ha = SecureChannel::buildHello(a, std::nullopt, ea);
        const Json hb = SecureChannel::buildHello(b, std::nullopt, eb);
        for (const Identity *who : {&a, &b}) {
            const auto key = crypto::Ed25519PublicKey::parse(who->publicKey());
            const QByteArray sig = who->sign("x");
            for (int i = 0; i < 3; ++i) key->verify("x", sig);
        }
        // Derived twice because each end computes the shared secret and the keys for itself.
        crypto::hkdfSha256("palvero-v1", ea.sharedSecret(eb.publicKey()), QByteArray(128, 1), 64);
        crypto::hkdfSha256("palvero-v1", eb.sharedSecret(ea.publicKey()), QByteArray(128, 1), 64);
    }
    // One round is the work of both ends, so this is the rate of one core doing both. handshakes()
    // doubles it for two cores.
    return n / (t.nsecsElapsed() / 1e9);
}

int handshakes()
{
    const double primitives = primitivesPerSecond();
    Responder responder;
    responder.start();
    while (responder.port == 0) QThread::msleep(1);
    const Identity id = Identity::generate("client");
    // Unset, zero or unreadable variables fall back to 4000 handshakes, 8 at a time.
    const int total = qEnvironmentVariableIntValue("HS_TOTAL") ? qEnvironmentVariableIntValue("HS_TOTAL") : 4000, inFlight = qEnvironmentVariableIntValue("HS_INFLIGHT") ? qEnvironmentVariableIntValue("HS_INFLIGHT") : 8;
    int done = 0, started = 0, failed = 0;
    std::vector<QCoro::Task<void>> tasks;
    QElapsedTimer t;
    t.start();
    while (done + failed < total) {
        // Tops up the open handshakes: with 20 started, 11 done and 1 failed, 8 are open and none
        // is started until another ends. Failures count as finished, or the outer loop would not
        // end.
        while (started < total && started - done - failed < inFlight) {
            tasks.push_back(initiate(responder.port, id, done, failed));
            ++started;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    QElapsedTimer grace;
    // The responder counts on its own thread and can lag behind the initiator, so it gets up to 5
    // s to catch up.
    grace.start();
    while (responder.completed < done && grace.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Uses the responder's count, so a handshake only its initiator completed is not included.
    const double rate = responder.completed / (t.nsecsElapsed() / 1e9);
    if (failed) std::printf("handshakes: %d of %d failed\n", failed, total);
    responder.quit();
    // The thread must have ended before its object is destroyed at the end of this function.
    responder.wait();
    std::printf("handshakes: %.0f complete handshakes/s over loopback TCP (initiator and responder on two threads)\n"
                "      the primitives of one handshake, both ends on one core: %.0f/s (two cores: %.0f/s)"
                " (target >= 1000/s) %s\n",
                rate, primitives, 2 * primitives, rate >= 1000 ? "PASS" : "FAIL");
    return rate >= 1000 ? 0 : 1;
}

int runMode(const QString &mode)
{
    if (mode == "bulk") return bulk();
    if (mode == "memory") return memory();
    if (mode == "handshakes") return handshakes();
    std::fprintf(stderr, "unknown mode %s\n", qPrintable(mode));
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tuneAllocator(); // as the program does
    return runModes(argc, argv, {"bulk", "memory", "handshakes"}, runMode);
}
