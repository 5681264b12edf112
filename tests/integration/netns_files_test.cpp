// A file between two hosts whose link is cut mid-transfer and restored: two network namespaces
// joined by a veth pair, one node process in each.
#include "driver_client.h"
#include "shell.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <unistd.h>

namespace {

using palvero::test::Driver;

TEST(NetnsFiles, ResumesAfterTheLinkIsCutAndRestored)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("ip").isEmpty())
        GTEST_SKIP() << "needs root and ip to build network namespaces";
    palvero::test::VethPair link("pf", "10.78.0");
    if (!link.up()) GTEST_SKIP() << "this machine does not allow network namespaces with a veth pair";
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Driver a(dir.filePath("a"), port, "A", link.a), b(dir.filePath("b"), port, "B", link.b);
    a.command("wait-peer " + b.id);
    ASSERT_TRUE(a.waitLine("peer " + b.id));
    const qint64 size = 300LL * 1000 * 1000;
    const QString src = palvero::test::writeNoise(dir.filePath("so-lieu.bin"), size);
    const QString item = a.ask("send-file " + b.id + " " + src, "sent ").section(' ', 1);
    ASSERT_FALSE(item.isEmpty());
    ASSERT_TRUE(palvero::test::waitFor([&] { return b.file(a.id, item).value(1) == "offered"; }, 20000));
    b.command("accept " + a.id + " " + item);
    ASSERT_TRUE(palvero::test::waitFor([&] { return b.file(a.id, item).value(2).toLongLong() >= size * 4 / 10; }, 60000));

    // The cable is pulled, and long enough for both sides to give the connection up (their
    // clocks are moved on rather than waiting the 90 seconds).
    ASSERT_TRUE(link.set(false));
    EXPECT_EQ(a.ask("skip 100000", "skipped"), "skipped");
    EXPECT_EQ(b.ask("skip 100000", "skipped"), "skipped");
    ASSERT_TRUE(palvero::test::waitFor([&] { return b.file(a.id, item).value(1) == "failed"; }, 20000));
    ASSERT_TRUE(palvero::test::waitFor([&] { return a.file(b.id, item).value(1) == "failed"; }, 20000));
    const qint64 kept = palvero::test::partialLength(dir.filePath("b/downloads"));
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, size);

    // Plugged back in: the nodes find each other again and the download goes on by itself.
    ASSERT_TRUE(link.set(true));
    ASSERT_TRUE(palvero::test::waitFor([&] { return a.file(b.id, item).value(1) == "done"; }, 120000));
    const QStringList got = b.file(a.id, item);
    ASSERT_EQ(got.value(1), "done");
    EXPECT_EQ(palvero::test::sha256Of(got.value(4)), palvero::test::sha256Of(src));
    b.lines.clear();
    b.command("log");
    ASSERT_TRUE(b.waitLine("end"));
    EXPECT_TRUE(std::any_of(b.lines.begin(), b.lines.end(), [&](const QString &l) {
        return l.contains(QString("Nhận tiếp \"so-lieu.bin\" từ byte %1").arg(kept));
    })) << b.lines.join('\n').toStdString();
}

} // namespace
