// A video call between two hosts: two network namespaces joined by a veth pair, one node process
// with the real media engine (test sources) in each; ICE finds the path on the hosts' own
// addresses, with no loopback help.
#include "driver_client.h"
#include "relay_servers.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <unistd.h>

namespace {

using palvero::test::Driver;

// Two hosts on a fresh link, a call driver on each, once the caller has heard the callee.
struct TwoHosts {
    palvero::test::VethPair link;
    QTemporaryDir dir;
    quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    std::unique_ptr<Driver> a, b;
    explicit TwoHosts(const QString &prefix, const QString &network) : link(prefix, network) {}
    // False when this machine does not allow the namespaces.
    bool up()
    {
        if (!link.up()) return false;
        a = std::make_unique<Driver>(dir.filePath("a"), port, "A", link.a, PALVERO_CALL_DRIVER);
        b = std::make_unique<Driver>(dir.filePath("b"), port, "B", link.b, PALVERO_CALL_DRIVER);
        a->command("wait-peer " + b->id);
        return true;
    }
};

bool canBuildNamespaces() { return ::geteuid() == 0 && !QStandardPaths::findExecutable("ip").isEmpty(); }

// On a failure, what each side logged.
struct LogsOnFailure {
    Driver &a, &b;
    ~LogsOnFailure()
    {
        if (!::testing::Test::HasFailure()) return;
        for (Driver *d : {&a, &b}) {
            const QString state = d->ask("state", "state ");
            d->lines.clear();
            d->command("log");
            d->waitLine("end", 5000);
            std::fprintf(stderr, "--- %s %s\n%s\n", qPrintable(d == &a ? "A" : "B"), qPrintable(state), qPrintable(d->lines.join('\n')));
        }
    }
};

int remoteFrames(Driver &d) { return d.ask("state", "state ").split(' ').value(3).toInt(); }

// `a` calls `b` on video and `b` answers: connected within `connectMs`, and both then show the
// other's picture.
void placeAnsweredVideoCall(Driver &a, Driver &b, int connectMs)
{
    a.command("call " + b.id + " video");
    ASSERT_TRUE(b.waitLine("ringing"));
    b.lines.clear();
    b.command("accept");
    ASSERT_TRUE(palvero::test::waitFor([&] {
        return std::any_of(b.lines.begin(), b.lines.end(), [](const QString &l) { return l.startsWith("connected "); });
    }, connectMs));
    // Decoded frames of the other side's picture on both hosts.
    ASSERT_TRUE(palvero::test::waitFor([&] { return remoteFrames(a) > 10 && remoteFrames(b) > 10; }, 20000));
}

TEST(NetnsCalls, VideoCallBetweenTwoHosts)
{
    if (!canBuildNamespaces()) GTEST_SKIP() << "needs root and ip to build network namespaces";
    TwoHosts hosts("pc", "10.80.0");
    if (!hosts.up()) GTEST_SKIP() << "this machine does not allow network namespaces with a veth pair";
    Driver &a = *hosts.a, &b = *hosts.b;
    ASSERT_TRUE(a.waitLine("peer " + b.id));
    LogsOnFailure logs {a, b};

    ASSERT_NO_FATAL_FAILURE(placeAnsweredVideoCall(a, b, 20000));

    a.command("toggle-camera");
    ASSERT_TRUE(palvero::test::waitFor([&] { return b.ask("state", "state ").split(' ').value(5) == "0"; }));
    b.command("hangup");
    ASSERT_TRUE(palvero::test::waitFor([&] { return a.ask("state", "state ").startsWith("state none"); }));
    EXPECT_TRUE(a.ask("last " + b.id, "last ").startsWith("last Cuộc gọi video · ")) << a.lines.join('\n').toStdString();
    EXPECT_TRUE(b.ask("last " + a.id, "last ").endsWith(" giây"));
}

// Hosts whose link has just come up (as after plugging in or waking up) and whose nodes have just
// met: a call placed at once connects, every time.
TEST(NetnsCalls, ACallPlacedTheMomentTwoHostsMeetConnects)
{
    if (!canBuildNamespaces()) GTEST_SKIP() << "needs root and ip to build network namespaces";
    const int rounds = qEnvironmentVariableIntValue("PALVERO_CALL_ROUNDS") > 0 ? qEnvironmentVariableIntValue("PALVERO_CALL_ROUNDS") : 20;
    int connected = 0;
    for (int round = 0; round < rounds; ++round) {
        TwoHosts hosts("pm", "10.81.0");
        if (!hosts.up()) GTEST_SKIP() << "this machine does not allow network namespaces with a veth pair";
        Driver &a = *hosts.a, &b = *hosts.b;
        ASSERT_TRUE(a.waitLine("peer " + b.id));
        a.command("call " + b.id + " video");
        ASSERT_TRUE(b.waitLine("ringing")) << "round " << round;
        b.command("accept");
        const bool ok = palvero::test::waitFor([&] {
            return std::any_of(b.lines.begin(), b.lines.end(), [](const QString &l) { return l.startsWith("connected "); });
        }, 15000);
        EXPECT_TRUE(ok) << "round " << round << ": " << b.ask("state", "state ").toStdString();
        connected += ok;
        a.command("hangup");
    }
    std::printf("%d of %d calls placed the moment the hosts met connected\n", connected, rounds);
}

// Two offices with no route between them, as two sites on the internet: signalling runs through
// the bridge, and the media can only take the TURN server the bridge hands out.
TEST(NetnsCalls, AVideoCallBetweenOfficesWithoutARouteGoesThroughTurn)
{
    if (!canBuildNamespaces()) GTEST_SKIP() << "needs root and ip to build network namespaces";
    if (!palvero::test::RelayServers::haveTurnServer()) GTEST_SKIP() << "needs a TURN server (Debian's coturn)";
    palvero::test::TwoOffices net("pt", "10.82");
    if (!net.up()) GTEST_SKIP() << "this machine does not allow network namespaces with veth pairs";
    EXPECT_FALSE(palvero::test::sh("ip netns exec " + net.a + " ping -c1 -W1 10.82.2.2 >/dev/null 2>&1"));
    palvero::test::RelayServers servers;
    const QString problem = servers.start(net, PALVERO_BRIDGE);
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();

    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Driver a(dir.filePath("a"), port, "A", net.a, PALVERO_CALL_DRIVER), b(dir.filePath("b"), port, "B", net.b, PALVERO_CALL_DRIVER);
    LogsOnFailure logs {a, b};
    ASSERT_EQ(palvero::test::meetThroughBridge(a, b, net.service(), servers.bridgePort).toStdString(), "");

    ASSERT_NO_FATAL_FAILURE(placeAnsweredVideoCall(a, b, 30000));
    // Media both ways, and each side's pair runs through a relay on the TURN server.
    const QString pathA = a.ask("path", "path "), pathB = b.ask("path", "path ");
    std::printf("caller's pair: %s\ncallee's pair: %s\n", qPrintable(pathA.mid(5)), qPrintable(pathB.mid(5)));
    for (const QString &path : {pathA, pathB}) {
        EXPECT_TRUE(path.contains("relay " + net.service() + ":")) << path.toStdString();
        EXPECT_FALSE(path.contains("10.82.1.2") && path.contains("10.82.2.2")) << "a direct pair between offices: " << path.toStdString();
    }
    b.command("hangup");
    EXPECT_TRUE(palvero::test::waitFor([&] { return a.ask("state", "state ").startsWith("state none"); }));
}

} // namespace
