// Two offices with no route between them meet through palvero-bridge in a third network
// namespace: texts and a large file travel inside relayed secure channels.
#include "driver_client.h"
#include "shell.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <unistd.h>

namespace {

using palvero::test::Driver;
using palvero::test::sh;
using palvero::test::waitFor;

using palvero::test::TwoOffices;

TEST(NetnsBridge, OfficesWithoutARouteMeetThroughTheBridge)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("ip").isEmpty())
        GTEST_SKIP() << "needs root and ip to build network namespaces";
    TwoOffices net("pb", "10.81");
    if (!net.up()) GTEST_SKIP() << "this machine does not allow network namespaces with veth pairs";
    // No way from one office to the other except through the bridge.
    EXPECT_FALSE(sh("ip netns exec " + net.a + " ping -c1 -W1 10.81.2.2 >/dev/null 2>&1"));

    const quint16 bridgePort = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    QProcess server;
    server.start("ip", {"netns", "exec", net.server, PALVERO_BRIDGE, "--port", QString::number(bridgePort)});
    ASSERT_TRUE(server.waitForReadyRead(10000));
    ASSERT_TRUE(server.readAll().startsWith("palvero-bridge listening"));

    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Driver a(dir.filePath("a"), port, "An", net.a), b(dir.filePath("b"), port, "Bình", net.b);
    a.ask(QString("bridge 10.81.1.1 %1").arg(bridgePort), "bridging");
    b.ask(QString("bridge 10.81.2.1 %1").arg(bridgePort), "bridging");
    ASSERT_TRUE(waitFor([&] { return a.ask("bridge-peer " + b.id, "bridge-peer ") == "bridge-peer 1"; }, 20000));
    ASSERT_TRUE(waitFor([&] { return b.ask("bridge-peer " + a.id, "bridge-peer ") == "bridge-peer 1"; }, 20000));
    EXPECT_EQ(a.ask("online " + b.id, "online "), "online 1");

    a.command("burst " + b.id + " 20");
    ASSERT_TRUE(a.waitLine("burst-done", 30000));
    ASSERT_TRUE(waitFor([&] { return b.list(a.id).size() == 20; }, 30000));

    const qint64 size = 50LL * 1000 * 1000;
    const QString src = palvero::test::writeNoise(dir.filePath("bao-cao.bin"), size);
    const QString item = a.ask("send-file " + b.id + " " + src, "sent ").section(' ', 1);
    ASSERT_FALSE(item.isEmpty());
    ASSERT_TRUE(waitFor([&] { return b.file(a.id, item).value(1) == "offered"; }, 20000));
    b.command("accept " + a.id + " " + item);
    ASSERT_TRUE(waitFor([&] { return b.file(a.id, item).value(1) == "done"; }, 120000));
    EXPECT_EQ(palvero::test::sha256Of(b.file(a.id, item).value(4)), palvero::test::sha256Of(src));

    // The channel ran through the bridge.
    a.lines.clear();
    a.command("log");
    ASSERT_TRUE(a.waitLine("end", 10000));
    const QString via = QString("qua 10.81.1.1:%1").arg(bridgePort);
    EXPECT_TRUE(std::any_of(a.lines.begin(), a.lines.end(), [&](const QString &l) { return l.contains(via); }));
    server.terminate();
    EXPECT_TRUE(server.waitForFinished(5000));
}

} // namespace
