// Nodes as separate processes: the receiver is killed with SIGKILL in the middle of a burst
// and started again from its profile; nothing may be lost or doubled on either side.
#include "node_fixture.h"

#include <QProcess>

using namespace palvero;
using namespace palvero::test;

namespace {

class Driver {
public:
    Driver(const QString &folder, quint16 port, const QString &name) { start(folder, port, name); }
    ~Driver()
    {
        p.kill();
        p.waitForFinished(3000);
    }
    void start(const QString &folder, quint16 port, const QString &name)
    {
        lines.clear();
        p.start(PALVERO_NODE_DRIVER, {folder, QString::number(port), name});
        QObject::connect(&p, &QProcess::readyReadStandardOutput, [this] {
            while (p.canReadLine()) lines << QString::fromUtf8(p.readLine()).trimmed();
        });
        EXPECT_TRUE(waitFor([&] { return !lines.isEmpty() && lines.first().startsWith("ready"); }, 20000));
        if (!lines.isEmpty()) id = lines.first().split(' ').value(1);
    }
    void command(const QString &c) { p.write(c.toUtf8() + "\n"); }
    bool waitLine(const QString &line, int ms = 20000)
    {
        return waitFor([&] { return lines.contains(line); }, ms);
    }
    QStringList list(const QString &peer)
    {
        lines.clear();
        command("list " + peer);
        waitLine("end", 10000);
        QStringList items;
        for (const QString &l : lines)
            if (l.startsWith("item ")) items << l;
        return items;
    }
    QProcess p;
    QStringList lines;
    QString id;
};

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
