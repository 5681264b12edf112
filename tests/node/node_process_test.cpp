// Nodes as separate processes: the receiver is killed with SIGKILL in the middle of a burst
// and started again from its profile; nothing may be lost or doubled on either side.
#include "driver_client.h"
#include "node_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

using namespace palvero;
using namespace palvero::test;

namespace {

// One side is killed with SIGKILL at about 10 % of a 300 MB file and started again; the download
// continues from the partial file's length and ends byte-identical.
void resumeAfterKill(bool killReceiver)
{
    QTemporaryDir dir;
    const quint16 port = privateDiscoveryPort();
    auto a = std::make_unique<Driver>(dir.filePath("a"), port, "A");
    auto b = std::make_unique<Driver>(dir.filePath("b"), port, "B");
    const QString aId = a->id, bId = b->id;
    a->command("wait-peer " + bId);
    ASSERT_TRUE(a->waitLine("peer " + bId));
    const qint64 size = 300LL * 1000 * 1000;
    const QString src = writeNoise(dir.filePath("bao-cao.bin"), size);
    const QString item = a->ask("send-file " + bId + " " + src, "sent ").section(' ', 1);
    ASSERT_FALSE(item.isEmpty());
    ASSERT_TRUE(waitFor([&] { return b->file(aId, item).value(1) == "offered"; }, 20000));
    b->command("accept " + aId + " " + item);
    ASSERT_TRUE(waitFor([&] { return b->file(aId, item).value(2).toLongLong() >= size / 10; }, 60000));
    auto &victim = killReceiver ? b : a;
    victim->p.kill(); // SIGKILL
    victim->p.waitForFinished(5000);
    victim.reset();
    // A receiver left running still writes out what had reached it before the sender died.
    qint64 kept = partialLength(dir.filePath("b/downloads"));
    for (qint64 before = -2; kept != before;) {
        before = kept;
        waitFor([] { return false; }, 300);
        kept = partialLength(dir.filePath("b/downloads"));
    }
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, size);
    if (killReceiver) b = std::make_unique<Driver>(dir.filePath("b"), port, "B");
    else a = std::make_unique<Driver>(dir.filePath("a"), port, "A");
    if (!waitFor([&] { return a->file(bId, item).value(1) == "done"; }, 120000)) {
        // What each side thought and logged, to tell where it stopped.
        for (auto *d : {a.get(), b.get()}) {
            ADD_FAILURE() << "file: " << d->file(d == a.get() ? bId : aId, item).join(' ').toStdString();
            d->lines.clear();
            d->command("log");
            d->waitLine("end");
            ADD_FAILURE() << d->lines.join('\n').toStdString();
        }
        return;
    }
    const QStringList got = b->file(aId, item);
    ASSERT_EQ(got.value(1), "done");
    EXPECT_EQ(QFileInfo(got.value(4)).fileName(), "bao-cao.bin");
    EXPECT_EQ(sha256Of(got.value(4)), sha256Of(src));
    // It went on from what was on disk, not from the start.
    b->lines.clear();
    b->command("log");
    ASSERT_TRUE(b->waitLine("end"));
    EXPECT_TRUE(std::any_of(b->lines.begin(), b->lines.end(), [&](const QString &l) {
        return l.contains(QString("Nhận tiếp \"bao-cao.bin\" từ byte %1").arg(kept));
    })) << b->lines.join('\n').toStdString();
}

TEST(NodeProcesses, FileResumesAfterTheReceiverIsKilled) { resumeAfterKill(true); }
TEST(NodeProcesses, FileResumesAfterTheSenderIsKilled) { resumeAfterKill(false); }

// A cancel in the middle of a file, by the sender and then by the receiver: both sides end at
// once and say who stopped it; "Gửi lại" and "Nhận lại" then start at once and deliver it whole.
TEST(NodeProcesses, ACancelByEitherSideEndsBothAndTheNextAttemptStartsAtOnce)
{
    constexpr int kAtOnce = 5000; // a receiver left waiting gives up only after 90 s
    QTemporaryDir dir;
    const quint16 port = privateDiscoveryPort();
    Driver a(dir.filePath("a"), port, "A");
    Driver b(dir.filePath("b"), port, "B");
    a.command("wait-peer " + b.id);
    ASSERT_TRUE(a.waitLine("peer " + b.id));
    const qint64 size = 200LL * 1000 * 1000;
    const QString src = writeNoise(dir.filePath("ban-ve.bin"), size);
    const QString item = a.ask("send-file " + b.id + " " + src, "sent ").section(' ', 1);
    ASSERT_FALSE(item.isEmpty());
    ASSERT_TRUE(waitFor([&] { return b.file(a.id, item).value(1) == "offered"; }, 20000));
    const auto midway = [&] {
        b.command("accept " + a.id + " " + item);
        return waitFor([&] { return b.file(a.id, item).value(2).toLongLong() > 0; }, 20000);
    };
    const auto reads = [](Driver &d, const QString &peer, const QString &id, const char *by) {
        const QStringList f = d.file(peer, id);
        return f.value(1) == "failed" && f.value(5) == by;
    };

    ASSERT_TRUE(midway());
    a.command("cancel " + b.id + " " + item);
    EXPECT_TRUE(waitFor([&] { return reads(a, b.id, item, "me"); }, kAtOnce)) << a.file(b.id, item).join(' ').toStdString();
    EXPECT_TRUE(waitFor([&] { return reads(b, a.id, item, "peer"); }, kAtOnce)) << b.file(a.id, item).join(' ').toStdString();
    EXPECT_EQ(partialLength(dir.filePath("b/downloads")), -1); // none: the sender will start over
    a.command("retry " + b.id + " " + item);
    ASSERT_TRUE(waitFor([&] { return b.file(a.id, item).value(1) == "offered"; }, kAtOnce));

    ASSERT_TRUE(midway());
    b.command("cancel " + a.id + " " + item);
    EXPECT_TRUE(waitFor([&] { return reads(b, a.id, item, "me"); }, kAtOnce)) << b.file(a.id, item).join(' ').toStdString();
    EXPECT_TRUE(waitFor([&] { return reads(a, b.id, item, "peer"); }, kAtOnce)) << a.file(b.id, item).join(' ').toStdString();
    b.command("accept " + a.id + " " + item);
    ASSERT_TRUE(waitFor([&] { return b.file(a.id, item).value(2).toLongLong() > 0; }, kAtOnce));
    ASSERT_TRUE(waitFor([&] { return a.file(b.id, item).value(1) == "done"; }, 120000));
    const QStringList got = b.file(a.id, item);
    ASSERT_EQ(got.value(1), "done");
    EXPECT_EQ(sha256Of(got.value(4)), sha256Of(src));
}

// The unread count of a conversation is still there after the program was stopped and started.
TEST(NodeProcesses, UnreadCountsSurviveAStopAndStart)
{
    QTemporaryDir dir;
    const quint16 port = privateDiscoveryPort();
    auto a = std::make_unique<Driver>(dir.filePath("a"), port, "A");
    Driver b(dir.filePath("b"), port, "B");
    const QString aId = a->id;
    b.command("wait-peer " + aId);
    ASSERT_TRUE(b.waitLine("peer " + aId));
    b.command("burst " + aId + " 2");
    ASSERT_TRUE(b.waitLine("burst-done"));
    ASSERT_TRUE(waitFor([&] { return a->ask("unread " + b.id, "unread ") == "unread 2"; }, 10000));
    a->command("quit");
    ASSERT_TRUE(a->p.waitForFinished(10000));
    a = std::make_unique<Driver>(dir.filePath("a"), port, "A");
    EXPECT_EQ(a->ask("unread " + b.id, "unread "), "unread 2");
}

TEST(NodeProcesses, ReceiverKilledMidBurstLosesNothingAndDoublesNothing)
{
    QTemporaryDir dir;
    const quint16 port = privateDiscoveryPort();
    Driver a(dir.filePath("a"), port, "A");
    auto b = std::make_unique<Driver>(dir.filePath("b"), port, "B");
    const QString bId = b->id;
    a.command("wait-peer " + bId);
    ASSERT_TRUE(a.waitLine("peer " + bId));
    const int n = 150;
    a.command(QString("burst %1 %2").arg(bId).arg(n));
    // Kill the receiver once part of the burst has arrived.
    ASSERT_TRUE(waitFor([&] { return b->list(a.id).size() >= 20; }, 20000));
    b->p.kill(); // SIGKILL
    b->p.waitForFinished(5000);
    b.reset();
    ASSERT_TRUE(a.waitLine("burst-done", 60000));
    b = std::make_unique<Driver>(dir.filePath("b"), port, "B");
    ASSERT_EQ(b->id, bId);
    // Everything ends delivered on the sender...
    ASSERT_TRUE(waitFor([&] {
        const QStringList items = a.list(bId);
        return items.size() == n && std::all_of(items.begin(), items.end(), [](const QString &l) { return l.split(' ').value(3) == "delivered"; });
    }, 60000));
    // ...and exactly once, in order, on the receiver.
    const QStringList got = b->list(a.id);
    ASSERT_EQ(got.size(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(got[i].section(' ', 4), QString("m%1").arg(i));
}

} // namespace
