#include "channel_fixture.h"

#include <QElapsedTimer>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace palvero;
using namespace palvero::test;

namespace {

TEST(SocketTransport, RefusedConnectionFailsAtOnce)
{
    TcpListener probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close(); // nothing listens there now
    QElapsedTimer t;
    t.start();
    const std::string text = thrownText([&] { run(connectTcp(QHostAddress::LocalHost, port, 3000)); });
    EXPECT_NE(text.find("errno = 111"), std::string::npos) << text;
    EXPECT_LT(t.elapsed(), 1000);
}

TEST(SocketTransport, SlowReaderHoldsTheSenderBack)
{
    auto [a, b] = connectPair(Link::tcp);
    qint64 sent = 0;
    bool finished = false;
    auto writer = [](std::shared_ptr<Transport> t, qint64 &sent, bool &finished) -> QCoro::Task<void> {
        const QByteArray chunk(64 * 1024, 'x');
        for (int i = 0; i < 320; ++i) { // 20 MiB
            t->add(chunk);
            co_await t->flush();
            sent += chunk.size();
        }
        finished = true;
    }(a, sent, finished);
    // Nobody reads: the writer stalls once the kernel buffers and the bound are full.
    waitFor([] { return false; }, 300);
    EXPECT_FALSE(finished);
    EXPECT_LT(sent, 8 * 1024 * 1024);
    EXPECT_GT(sent, 0);
    qint64 received = 0;
    while (received < 320 * 64 * 1024) {
        auto chunk = run(b->read());
        ASSERT_TRUE(chunk);
        received += chunk->size();
    }
    run(std::move(writer));
    EXPECT_TRUE(finished);
}

// A peer that sends faster than this end reads finds data at every read; the loop must still
// turn now and then, or nothing else (other peers, the window, a timer) runs until it stops.
TEST(SocketTransport, AReaderThatAlwaysFindsDataLetsTheLoopTurn)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([fd = fds[0]] {
        const QByteArray chunk(256 * 1024, 'x');
        for (int i = 0; i < 128; ++i) // 32 MiB, far ahead of the reader
            for (qsizetype done = 0; done < chunk.size();) {
                const ssize_t n = ::write(fd, chunk.constData() + done, size_t(chunk.size() - done));
                if (n <= 0) return;
                done += n;
            }
        ::close(fd);
    });
    auto reader = std::make_shared<SocketTransport>(fds[1]);
    waitFor([] { return false; }, 100); // the socket's buffer fills
    int reads = 0, readsWhenTurned = -1;
    QTimer::singleShot(0, [&] { readsWhenTurned = reads; });
    run([](std::shared_ptr<SocketTransport> t, int &reads) -> QCoro::Task<void> {
        while (co_await t->read()) {
            ++reads;
            std::this_thread::sleep_for(std::chrono::microseconds(300)); // the work each read brings
        }
    }(reader, reads));
    writer.join();
    ASSERT_GE(readsWhenTurned, 0);
    EXPECT_LE(readsWhenTurned, SocketTransport::kReadsPerTurn + 1) << "of " << reads << " reads";
    EXPECT_GT(reads, 2 * SocketTransport::kReadsPerTurn);
}

TEST(SocketTransport, DestroyStillDeliversQueuedBytesThenEnds)
{
    auto [a, b] = connectPair(Link::tcp);
    EXPECT_EQ(a->where(), "127.0.0.1");
    a->add("last words");
    a->destroy();
    QByteArray got;
    while (auto chunk = run(b->read())) got += *chunk;
    EXPECT_EQ(got, "last words");
    EXPECT_THROW(run(a->flush()), SocketError);
    EXPECT_FALSE(run(a->read()));
}

TEST(SocketTransport, ReadTimesOutWithoutLosingBytes)
{
    auto [a, b] = connectPair(Link::tcp);
    EXPECT_THROW(run(b->read(50)), TimeoutError);
    a->add("late");
    run(a->flush());
    auto chunk = run(b->read(2000));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, "late");
}

} // namespace
