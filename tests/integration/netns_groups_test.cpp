// A group across three hosts, one of which is cut off while the others talk: three network
// namespaces on one bridge, one node process in each.
#include "driver_client.h"
#include "shell.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <unistd.h>

namespace {

using palvero::test::Driver;
using palvero::test::sh;
using palvero::test::waitFor;

struct Office {
    QString tag = QString::number(::getpid());
    QString hub = "pgh" + tag;
    QStringList hosts {"pg1" + tag, "pg2" + tag, "pg3" + tag};
    bool up()
    {
        if (!(sh("ip netns add " + hub) && sh("ip -n " + hub + " link add br0 type bridge")
              && sh("ip -n " + hub + " link set br0 up")))
            return false;
        for (int i = 0; i < hosts.size(); ++i) {
            const QString h = hosts[i], port = QString("v%1").arg(i);
            if (!(sh("ip netns add " + h) && sh("ip -n " + h + " link set lo up")
                  && sh(QString("ip link add name eth0 netns %1 type veth peer name %2 netns %3").arg(h, port, hub))
                  && sh("ip -n " + hub + " link set " + port + " master br0") && sh("ip -n " + hub + " link set " + port + " up")
                  && sh(QString("ip -n %1 addr add 10.79.0.%2/24 dev eth0").arg(h).arg(i + 1))
                  && sh("ip -n " + h + " link set eth0 up")))
                return false;
        }
        return true;
    }
    // Pulls or plugs back the cable of host i.
    bool cable(int i, bool on) { return sh(QString("ip -n %1 link set v%2 %3").arg(hub).arg(i).arg(on ? "up" : "down")); }
    ~Office()
    {
        for (const QString &h : hosts) sh("ip netns del " + h + " 2>/dev/null");
        sh("ip netns del " + hub + " 2>/dev/null");
    }
};

QStringList state(Driver &d, const QString &gid) { return d.ask("group " + gid, "gstate ").split(' '); }

TEST(NetnsGroups, AMemberCutOffCatchesUpWhenTheCableIsBack)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("ip").isEmpty())
        GTEST_SKIP() << "needs root and ip to build network namespaces";
    Office office;
    if (!office.up()) GTEST_SKIP() << "this machine does not allow network namespaces with a bridge";
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Driver a(dir.filePath("a"), port, "An", office.hosts[0]), b(dir.filePath("b"), port, "Bình", office.hosts[1]),
        c(dir.filePath("c"), port, "Chi", office.hosts[2]);
    for (Driver *x : {&a, &b, &c})
        for (Driver *y : {&a, &b, &c})
            if (x != y) {
                x->command("wait-peer " + y->id);
                ASSERT_TRUE(x->waitLine("peer " + y->id));
            }
    // Colleagues who have written to An before: An's group is a group to them, not a stranger's request.
    for (Driver *x : {&b, &c}) {
        x->command("burst " + a.id + " 1");
        ASSERT_TRUE(x->waitLine("burst-done"));
    }
    ASSERT_TRUE(waitFor([&] { return a.list(b.id).size() == 1 && a.list(c.id).size() == 1; }, 20000));
    const QString gid = a.ask("group-create " + b.id + "," + c.id + " Phòng Kỹ thuật", "group ").section(' ', 1);
    ASSERT_FALSE(gid.isEmpty());
    ASSERT_TRUE(waitFor([&] { return state(b, gid).value(1) == "1" && state(c, gid).value(1) == "1"; }, 20000));

    // Chi's cable is pulled long enough for everybody to give her up (clocks moved on rather
    // than waiting).
    ASSERT_TRUE(office.cable(2, false));
    for (Driver *x : {&a, &b, &c}) EXPECT_EQ(x->ask("skip 100000", "skipped"), "skipped");
    ASSERT_TRUE(waitFor([&] { return a.ask("online " + c.id, "online ") == "online 0" && b.ask("online " + c.id, "online ") == "online 0"; }, 30000));
    a.ask("group-post " + gid + " 25", "posted");
    b.ask("group-post " + gid + " 25", "posted");
    b.command("group-rename " + gid + " Đổi khi Chi vắng");
    ASSERT_TRUE(waitFor([&] { return state(a, gid).value(2) == "50" && state(b, gid).value(2) == "50" && state(a, gid).value(1) == "2"; }, 20000));
    EXPECT_EQ(state(c, gid).value(2), "0");

    // Plugged back in: within two sync periods. With two peers a period is 33 s ± 40 %, so each
    // clock skip of 47 s makes one pass due (and stays under the 90 s after which a silent
    // channel is dropped).
    ASSERT_TRUE(office.cable(2, true));
    const QStringList want = state(a, gid);
    const auto caughtUp = [&] { return state(c, gid).mid(1, 3) == want.mid(1, 3); };
    bool done = waitFor(caughtUp, 10000);
    for (int period = 0; period < 2 && !done; ++period) {
        for (Driver *x : {&a, &b, &c}) x->ask("skip 47000", "skipped");
        done = waitFor(caughtUp, 10000);
    }
    const QStringList got = state(c, gid);
    EXPECT_EQ(got.mid(1, 3), want.mid(1, 3)) << got.join(' ').toStdString() << " / " << want.join(' ').toStdString();
    EXPECT_EQ(got.value(5), "Đổi");
    EXPECT_EQ(got.value(4), "50"); // every message counts as unread for her
    EXPECT_EQ(state(b, gid).mid(1, 3), want.mid(1, 3));
}

} // namespace
