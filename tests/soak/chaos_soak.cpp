// On demand, not part of the suite: five nodes, each a process in a network namespace of its own
// on one switch. For PALVERO_SOAK_SECONDS (default 1800) texts, group posts and files go between
// random nodes while links drop packets, the office is split two against three, and nodes are
// killed with SIGKILL and started again. Then everything is healed, and every text must be held by
// its recipient exactly once, the group must be the same everywhere, every file a sender still
// knows must have arrived byte-identical, and no node may have grown past the stated memory
// bound. Needs root (network namespaces, nftables). Run:
//   build/debug/tests/soak_chaos
#include "driver_client.h"
#include "shell.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <unistd.h>

namespace {

using palvero::test::Driver;
using palvero::test::sh;

constexpr int kNodes = 5;
constexpr qint64 kMaxGrowthKb = 96 * 1024; // resident growth per node, from warm-up to the end

qint64 residentKb(qint64 pid)
{
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

struct Office {
    QString tag = QString::number(QCoreApplication::applicationPid());
    QString sw = "cssw" + tag;
    QString ns(int i) const { return QString("csn%1x%2").arg(i).arg(tag); }
    bool up()
    {
        if (!sh("ip netns add " + sw) || !sh("ip -n " + sw + " link add br0 type bridge") || !sh("ip -n " + sw + " link set br0 up"))
            return false;
        for (int i = 0; i < kNodes; ++i) {
            const QString n = ns(i), port = QString("p%1").arg(i);
            if (!(sh("ip netns add " + n) && sh("ip -n " + n + " link set lo up")
                  && sh(QString("ip link add name eth0 netns %1 type veth peer name %2 netns %3").arg(n, port, sw))
                  && sh("ip -n " + sw + " link set " + port + " master br0") && sh("ip -n " + sw + " link set " + port + " up")
                  && sh(QString("ip -n %1 addr add 10.83.0.%2/24 dev eth0").arg(n).arg(i + 1)) && sh("ip -n " + n + " link set eth0 up")
                  && sh("ip -n " + n + " route add 224.0.0.0/4 dev eth0")))
                return false;
        }
        return true;
    }
    bool cable(int i, bool on) { return sh(QString("ip -n %1 link set p%2 %3").arg(sw).arg(i).arg(on ? "up" : "down")); }
    // A share of what reaches the node is dropped.
    bool loss(int i, int percent)
    {
        sh("ip netns exec " + ns(i) + " nft delete table inet chaos 2>/dev/null");
        if (percent == 0) return true;
        return sh("ip netns exec " + ns(i) + " nft add table inet chaos")
            && sh("ip netns exec " + ns(i) + " nft add chain inet chaos in '{ type filter hook input priority 0; }'")
            && sh(QString("ip netns exec %1 nft add rule inet chaos in numgen random mod 100 '<' %2 drop").arg(ns(i)).arg(percent));
    }
    ~Office()
    {
        for (int i = 0; i < kNodes; ++i) sh("ip netns del " + ns(i) + " 2>/dev/null");
        sh("ip netns del " + sw + " 2>/dev/null");
    }
};

struct Texts {
    QStringList out, in; // ids sent to / received from one peer
};

Texts textsWith(Driver &d, const QString &peer)
{
    Texts t;
    static const QRegularExpression burstText("^m\\d+$");
    for (const QString &line : d.list(peer)) {
        const QStringList f = line.split(' '); // item <id> <out> <status> <text>
        if (!burstText.match(f.value(4)).hasMatch()) continue;
        (f.value(2) == "1" ? t.out : t.in) << f.value(1);
    }
    return t;
}

struct SentFile {
    int from, to;
    QString item;
    QByteArray sha;
};

TEST(Soak, TextsAndGroupsSurviveCutsLossAndKills)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const int seconds = qEnvironmentVariableIsSet("PALVERO_SOAK_SECONDS") ? qEnvironmentVariableIntValue("PALVERO_SOAK_SECONDS") : 1800;
    Office office;
    ASSERT_TRUE(office.up()) << "could not build the office's namespaces and switch";
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    // A copy may be named, so the build can go on while a long soak runs.
    const QString driver = qEnvironmentVariable("PALVERO_NODE_DRIVER", QStringLiteral(PALVERO_NODE_DRIVER));
    std::vector<std::unique_ptr<Driver>> n(kNodes);
    QStringList ids;
    const auto folder = [&](int i) { return dir.filePath(QString("n%1").arg(i)); };
    const auto name = [](int i) { return QString("N%1").arg(i); };
    for (int i = 0; i < kNodes; ++i) {
        n[i] = std::make_unique<Driver>(folder(i), port, name(i), office.ns(i), driver);
        ids << n[i]->id;
    }
    for (int i = 0; i < kNodes; ++i)
        for (int j = 0; j < kNodes; ++j)
            if (i != j) {
                n[i]->command("wait-peer " + ids[j]);
                ASSERT_TRUE(n[i]->waitLine("peer " + ids[j], 30000)) << i << " never heard " << j;
            }
    // Everyone writes to everyone first: colleagues, so the group is nobody's stranger request.
    for (int i = 0; i < kNodes; ++i)
        for (int j = 0; j < kNodes; ++j)
            if (i != j) {
                n[i]->lines.clear();
                n[i]->command("burst " + ids[j] + " 1");
                ASSERT_TRUE(n[i]->waitLine("burst-done"));
            }
    const QString gid = n[0]->ask("group-create " + QStringList(ids.mid(1)).join(',') + " Soak", "group ").section(' ', 1);
    ASSERT_FALSE(gid.isEmpty());
    palvero::test::waitFor([] { return false; }, 3000);
    std::vector<qint64> startKb(kNodes);
    for (int i = 0; i < kNodes; ++i) startKb[i] = residentKb(n[i]->p.processId());

    auto *random = QRandomGenerator::global();
    std::vector<qint64> downSince(kNodes, 0), cutUntil(kNodes, 0), lossUntil(kNodes, 0);
    int kills = 0, cuts = 0, losses = 0, bursts = 0, posts = 0;
    std::vector<SentFile> files;
    // A receiver takes what it was offered, as a user pressing "Nhận file" would.
    const auto acceptOffers = [&] {
        for (const SentFile &f : files)
            if (n[f.to] && n[f.from]) n[f.to]->command("accept " + ids[f.from] + " " + f.item);
    };
    qint64 maxKb = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds) * 1000) {
        const qint64 now = clock.elapsed();
        for (int i = 0; i < kNodes; ++i) {
            if (downSince[i] && now - downSince[i] > 3000 + random->bounded(4000)) {
                n[i] = std::make_unique<Driver>(folder(i), port, name(i), office.ns(i), driver);
                downSince[i] = 0;
            }
            if (cutUntil[i] && now > cutUntil[i]) {
                office.cable(i, true);
                cutUntil[i] = 0;
            }
            if (lossUntil[i] && now > lossUntil[i]) {
                office.loss(i, 0);
                lossUntil[i] = 0;
            }
        }
        const int roll = random->bounded(100);
        const int a = random->bounded(kNodes);
        int b = random->bounded(kNodes - 1);
        if (b >= a) ++b;
        if (roll < 50) {
            if (!downSince[a]) {
                n[a]->command(QString("burst %1 %2").arg(ids[b]).arg(1 + random->bounded(4)));
                ++bursts;
            }
        } else if (roll < 55) {
            if (!downSince[a] && !downSince[b]) {
                const QString path = dir.filePath(QString("file-%1.bin").arg(files.size()));
                palvero::test::writeNoise(path, 65536 + random->bounded(1 << 20));
                const QString item = n[a]->ask("send-file " + ids[b] + " " + path, "sent ").section(' ', 1);
                if (!item.isEmpty()) files.push_back({a, b, item, palvero::test::sha256Of(path)});
            }
        } else if (roll < 75) {
            if (!downSince[a]) {
                n[a]->command(QString("group-post %1 %2").arg(gid).arg(1 + random->bounded(3)));
                ++posts;
            }
        } else if (roll < 85) {
            if (!lossUntil[a] && office.loss(a, 5 + random->bounded(25))) {
                lossUntil[a] = now + 5000 + random->bounded(20000);
                ++losses;
            }
        } else if (roll < 90) {
            // Two against three: the cables of two nodes out for a while.
            if (!cutUntil[a] && !cutUntil[b]) {
                const qint64 until = now + 3000 + random->bounded(12000);
                office.cable(a, false);
                office.cable(b, false);
                cutUntil[a] = cutUntil[b] = until;
                ++cuts;
            }
        } else if (roll < 93) {
            if (!downSince[a]) {
                maxKb = std::max(maxKb, residentKb(n[a]->p.processId()) - startKb[a]);
                n[a]->p.kill(); // SIGKILL
                n[a]->p.waitForFinished(5000);
                n[a].reset();
                downSince[a] = now;
                ++kills;
            }
        }
        if (roll % 10 == 0) acceptOffers();
        palvero::test::waitFor([] { return false; }, 200 + random->bounded(400));
    }

    // Healed: cables in, no loss, everyone running.
    for (int i = 0; i < kNodes; ++i) {
        office.cable(i, true);
        office.loss(i, 0);
        if (!n[i]) n[i] = std::make_unique<Driver>(folder(i), port, name(i), office.ns(i), driver);
    }
    for (int i = 0; i < kNodes; ++i) maxKb = std::max(maxKb, residentKb(n[i]->p.processId()) - startKb[i]);
    // What every node holds, once it had time to catch up.
    int sent = 0, deliveredOnce = 0, duplicates = 0, lost = 0, filesKnown = 0, filesVerified = 0, filesBad = 0;
    bool groupsSame = false;
    QStringList missing;
    QElapsedTimer settle;
    settle.start();
    do {
        palvero::test::waitFor([] { return false; }, 5000);
        sent = deliveredOnce = duplicates = lost = 0;
        missing.clear();
        for (int s = 0; s < kNodes; ++s)
            for (int r = 0; r < kNodes; ++r) {
                if (s == r) continue;
                const Texts from = textsWith(*n[s], ids[r]);
                const Texts at = textsWith(*n[r], ids[s]);
                for (const QString &id : from.out) {
                    ++sent;
                    const int held = int(at.in.count(id));
                    if (held == 0) {
                        ++lost;
                        missing << QString("%1->%2 %3").arg(s).arg(r).arg(id);
                    } else {
                        ++deliveredOnce;
                        duplicates += held - 1;
                    }
                }
            }
        QStringList states;
        for (int i = 0; i < kNodes; ++i) states << n[i]->ask("group " + gid, "gstate ").section(' ', 1, 3);
        groupsSame = states.size() == kNodes && states.count(states.first()) == kNodes && !states.first().isEmpty();
        // Files: those the sender still knows (one killed before its item reached the disk knows
        // none) must arrive whole; a failed one is sent again, as the user's "Gửi lại" would.
        acceptOffers();
        filesKnown = filesVerified = filesBad = 0;
        for (const SentFile &f : files) {
            const QStringList sender = n[f.from]->file(ids[f.to], f.item);
            if (sender.value(1) == "none" || sender.value(1).isEmpty()) continue;
            ++filesKnown;
            const QStringList got = n[f.to]->file(ids[f.from], f.item);
            if (got.value(1) == "done") {
                if (palvero::test::sha256Of(got.value(4)) == f.sha) ++filesVerified;
                else ++filesBad;
            } else if (sender.value(1) == "failed") {
                n[f.from]->command("retry " + ids[f.to] + " " + f.item);
            }
        }
    } while ((lost > 0 || duplicates > 0 || !groupsSame || filesVerified + filesBad < filesKnown) && settle.elapsed() < 300000);

    std::printf("soak: %d s, %d nodes: %d bursts and %d group posts; %d kills, %d cuts (two against three), %d lossy periods\n",
                seconds, kNodes, bursts, posts, kills, cuts, losses);
    std::printf("soak: texts sent %d, delivered once %d, duplicates %d, lost %d; group converged %s; files offered %d, known to "
                "their senders %d, arrived byte-identical %d, differing %d; largest resident growth %lld KB (bound %lld KB)\n",
                sent, deliveredOnce, duplicates, lost, groupsSame ? "yes" : "no", int(files.size()), filesKnown, filesVerified,
                filesBad, maxKb, kMaxGrowthKb);
    for (const QString &m : missing.mid(0, 20)) std::printf("soak: missing %s\n", qPrintable(m));
    // The group as each node holds it (version, signed messages, digest), and each file that did
    // not arrive, as both sides see it.
    for (int i = 0; i < kNodes; ++i) std::printf("soak: node %d group %s\n", i, qPrintable(n[i]->ask("group " + gid, "gstate ")));
    if (!groupsSame) {
        // Which posts keep a node apart: its newest ones against node 0's.
        const auto idsOf = [&](int i) {
            const QStringList list = n[i]->ask("group-ids " + gid, "gids ").section(' ', 1).split(',', Qt::SkipEmptyParts);
            return QSet<QString>(list.begin(), list.end());
        };
        const QSet<QString> first = idsOf(0);
        for (int i = 1; i < kNodes; ++i) {
            const QSet<QString> other = idsOf(i);
            if (other == first) continue;
            std::printf("soak: node %d lacks %s; has beyond node 0 %s\n", i, qPrintable(QStringList((first - other).values()).join(',')),
                        qPrintable(QStringList((other - first).values()).join(',')));
        }
    }
    for (const SentFile &f : files) {
        const QStringList sender = n[f.from]->file(ids[f.to], f.item), got = n[f.to]->file(ids[f.from], f.item);
        if (sender.value(1) != "none" && got.value(1) != "done")
            std::printf("soak: file %d->%d %s: sender \"%s\", receiver \"%s\"\n", f.from, f.to, qPrintable(f.item),
                        qPrintable(sender.join(' ')), qPrintable(got.join(' ')));
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_TRUE(groupsSame);
    EXPECT_EQ(filesBad, 0);
    EXPECT_EQ(filesVerified, filesKnown);
    EXPECT_LE(maxKb, kMaxGrowthKb);
}

} // namespace
