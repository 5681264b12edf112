// Discovery across hosts, for real: network namespaces joined by veth pairs and a bridge, one
// probe process per namespace, with iptables rules that leave only one path open at a time.
#include "test_util.h"
#include "shell.h"

#include <QProcess>
#include <QStandardPaths>
#include <map>
#include <set>
#include <unistd.h>

namespace {

using palvero::test::sh;

struct Host {
    QString ns, iface, address, id;
};

// Four hosts on one bridge, kept in index order: the scenarios name hosts by index, and probe i
// runs in hosts[i]. Namespaces exist only after up().
class Lan {
public:
    Lan()
    {
        const QString tag = QString::number(::getpid());
        hub = "pvh" + tag;
        const char *names[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) {
            Host h;
            h.ns = QString("pv%1%2").arg(names[i], tag);
            h.iface = i == 3 ? "tun0" : "eth0"; // the last host only has a tunnel-named interface
            h.address = QString("10.77.0.%1").arg(i + 1);
            h.id = QString(40, QChar('a' + i));
            hosts.push_back(h);
        }
    }
    // Each step runs only if the ones before it succeeded. Multicast snooping is off so that the
    // bridge floods multicast to every port instead of filtering by group membership.
    bool up()
    {
        bool ok = sh("ip netns add " + hub) && sh("ip -n " + hub + " link add br0 type bridge mcast_snooping 0")
            && sh("ip -n " + hub + " link set br0 up");
        for (int i = 0; ok && i < 4; ++i) {
            const Host &h = hosts[size_t(i)];
            const QString peer = QString("v%1").arg(i);
            ok = sh("ip netns add " + h.ns) && sh("ip -n " + h.ns + " link set lo up")
                && sh(QString("ip link add name %1 netns %2 type veth peer name %3 netns %4").arg(h.iface, h.ns, peer, hub))
                && sh(QString("ip -n %1 addr add %2/24 dev %3").arg(h.ns, h.address, h.iface))
                && sh(QString("ip -n %1 link set %2 up").arg(h.ns, h.iface))
                && sh(QString("ip -n %1 link set %2 master br0").arg(hub, peer))
                && sh(QString("ip -n %1 link set %2 up").arg(hub, peer));
        }
        return ok;
    }
    ~Lan()
    {
        for (const Host &h : hosts) sh("ip netns del " + h.ns + " 2>/dev/null");
        sh("ip netns del " + hub + " 2>/dev/null");
    }
    // The same iptables rule in every host, after clearing the earlier ones.
    bool onlyRule(const QString &rule)
    {
        bool ok = true;
        for (const Host &h : hosts) ok = ok && sh("ip netns exec " + h.ns + " iptables -F OUTPUT") && sh("ip netns exec " + h.ns + " iptables -A OUTPUT " + rule);
        return ok;
    }
    QString hub;
    std::vector<Host> hosts;
};

// One discovery process in a host's namespace. Its output is sorted into the two sets by a signal
// handler, so they fill only while the event loop runs; a check has to wait through waitFor rather
// than block.
class Probe {
public:
    Probe(const Host &h, bool mdns)
    {
        QStringList args {"netns", "exec", h.ns, PALVERO_PROBE, h.id, "host-" + h.ns, "4000"};
        if (!mdns) args << "--no-mdns";
        p.start("ip", args);
        QObject::connect(&p, &QProcess::readyReadStandardOutput, [this] {
            // One signal may bring several lines or part of one. The loop takes the complete lines
            // and leaves an unfinished one for the next signal.
            while (p.canReadLine()) {
                const QStringList f = QString::fromUtf8(p.readLine()).trimmed().split(' ');
                // "heard <id> <address> <port> 1" adds the id to byes, and a final 0 adds it to
                // heard. Lines such as "started" do not have five fields and are passed over.
                if (f.size() == 5 && f[0] == "heard") (f[4] == "1" ? byes : heard).insert(f[1]);
            }
        });
    }
    // Killed outright, so a probe leaving scope says no goodbye; only quit() produces one.
    ~Probe()
    {
        p.kill();
        p.waitForFinished(3000);
    }
    void quit() { p.write("quit\n"); }
    QProcess p;
    std::set<QString> heard, byes;
};

// True once every listener has heard every speaker other than itself, false if that takes longer
// than ms. With all four hosts in both sets that makes 12 pairs; with speakers {0, 1, 2} it makes
// 9.
bool hearsAll(const std::vector<std::unique_ptr<Probe>> &probes, const std::vector<Host> &hosts,
              const std::set<int> &listeners, const std::set<int> &speakers, int ms)
{
    return palvero::test::waitFor([&] {
        for (int l : listeners)
            for (int s : speakers)
                if (l != s && !probes[size_t(l)]->heard.count(hosts[size_t(s)].id)) return false;
        return true;
    }, ms);
}

TEST(NetnsDiscovery, MulticastBroadcastAndMdnsAcrossHosts)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("ip").isEmpty() || QStandardPaths::findExecutable("iptables").isEmpty())
        GTEST_SKIP() << "needs root, ip and iptables to build network namespaces";
    Lan lan;
    if (!lan.up()) GTEST_SKIP() << "this machine does not allow network namespaces with veth and bridge";
    const auto &hosts = lan.hosts;
    // Fresh processes with empty sets for each scenario, so nothing heard over an earlier path can
    // satisfy a later check. Each scenario's probes end with its block, before the next rule is
    // set.
    auto startAll = [&](bool mdns) {
        std::vector<std::unique_ptr<Probe>> probes;
        for (const Host &h : hosts) probes.push_back(std::make_unique<Probe>(h, mdns));
        return probes;
    };

    {
        SCOPED_TRACE("multicast only");
        // Drops the subnet's broadcast address. mDNS is switched off in the probes as well, or it
        // could carry the announcements and hide a multicast failure.
        ASSERT_TRUE(lan.onlyRule("-d 10.77.0.255 -j DROP"));
        auto probes = startAll(false);
        EXPECT_TRUE(hearsAll(probes, hosts, {0, 1, 2, 3}, {0, 1, 2, 3}, 5000)); // the tunnel host too
        // Goodbye within one tick of stop.
        probes[0]->quit();
        EXPECT_TRUE(palvero::test::waitFor([&] { return probes[1]->byes.count(hosts[0].id) && probes[2]->byes.count(hosts[0].id); }, 2500));
    }
    {
        SCOPED_TRACE("broadcast only");
        // Drops the multicast group, leaving broadcast. Host 3 still listens here but is not
        // expected to be heard.
        ASSERT_TRUE(lan.onlyRule("-d 239.255.43.21 -j DROP"));
        auto probes = startAll(false);
        EXPECT_TRUE(hearsAll(probes, hosts, {0, 1, 2, 3}, {0, 1, 2}, 5000));
        // The tunnel-named interface gets no broadcast, so nobody hears that host now.
        palvero::test::waitFor([] { return false; }, 1000);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(probes[size_t(i)]->heard.count(hosts[3].id)) << "host " << i;
    }
    {
        SCOPED_TRACE("mDNS only");
        // Matches the port whatever the destination, so it stops discovery's own multicast and
        // broadcast together, while mDNS uses a different port. This is the one scenario that
        // starts probes with mDNS on, and the tunnel host takes no part in its checks.
        ASSERT_TRUE(lan.onlyRule("-p udp --dport 45821 -j DROP"));
        auto probes = startAll(true);
        EXPECT_TRUE(hearsAll(probes, hosts, {0, 1, 2}, {0, 1, 2}, 5000));
        probes[1]->quit();
        EXPECT_TRUE(palvero::test::waitFor([&] { return probes[0]->byes.count(hosts[1].id) > 0; }, 2500));
    }
}

} // namespace
