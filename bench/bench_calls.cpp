// Calls between two hosts, one node process with the real media engine on test sources in each,
// first on one link (direct), then between two offices with no route between them, through the
// bridge and a TURN server (coturn), as the same figures side by side:
//   answer  the time from "Trả lời" to media connected, median of 10 video calls (limit 1 s)
//   cpu     processor time of each side during a 640×480 video call (limit one core)
#include "bench_util.h"
#include "relay_servers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <unistd.h>

using namespace palvero;
using bench::PeerProcess;

namespace {

struct Side {
    std::unique_ptr<PeerProcess> p;
    QString id;
    Side(const QString &ns, const QString &folder, quint16 port, const QString &name)
    {
        p = std::make_unique<PeerProcess>("ip", QStringList {"netns", "exec", ns, PALVERO_CALL_DRIVER, folder, QString::number(port), name, "lan"});
        id = p->waitLine("ready ", 20000).section(' ', 1, 1);
    }
    ~Side()
    {
        p->process.write("quit\n");
        if (!p->process.waitForFinished(5000)) p->process.kill();
    }
    void command(const QString &c)
    {
        p->lines.clear();
        p->process.write(c.toUtf8() + "\n");
    }
    QString ask(const QString &c, const QString &prefix, int ms = 10000)
    {
        command(c);
        return p->waitLine(prefix, ms);
    }
};

// Turns the event loop for `ms`.
void pause(int ms)
{
    QDeadlineTimer limit(ms);
    while (!limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

struct Figures {
    bool ok = false;
    QString why;
    bool skipped = false; // this machine cannot measure it, which is no failure
    double median = 0, callerCpu = 0, calleeCpu = 0;
    QString each, frames, path;
};

// Ten calls answered, then one held for 10 s, between two sides that can already call.
Figures measure(Side &a, Side &b)
{
    Figures f;
    std::vector<int> times;
    for (int i = 0; i < 10; ++i) {
        b.p->lines.clear();
        a.command("call " + b.id + " video");
        if (b.p->waitLine("ringing", 20000).isEmpty()) break;
        const QString connected = b.ask("accept", "connected ", 20000);
        if (connected.isEmpty()) break;
        times.push_back(connected.section(' ', 1, 1).toInt());
        a.command("hangup");
        QDeadlineTimer limit(10000);
        while (!a.ask("state", "state ").startsWith("state none") && !limit.hasExpired()) pause(50);
        while (!b.ask("state", "state ").startsWith("state none") && !limit.hasExpired()) pause(50);
    }
    if (times.size() < 10) {
        f.why = QString("only %1 of 10 calls connected").arg(times.size());
        return f;
    }
    std::vector<int> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    f.median = (sorted[4] + sorted[5]) / 2.0;
    QStringList each;
    for (int t : times) each << QString::number(t);
    f.each = each.join(' ');

    b.p->lines.clear();
    a.command("call " + b.id + " video");
    b.p->waitLine("ringing", 20000);
    if (b.ask("accept", "connected ", 20000).isEmpty()) {
        f.why = "the held call did not connect";
        return f;
    }
    pause(2000); // past the start, where the encoders settle
    const qint64 a0 = a.ask("cpu", "cpu ").section(' ', 1).toLongLong(), b0 = b.ask("cpu", "cpu ").section(' ', 1).toLongLong();
    QElapsedTimer wall;
    wall.start();
    pause(10000);
    const qint64 a1 = a.ask("cpu", "cpu ").section(' ', 1).toLongLong(), b1 = b.ask("cpu", "cpu ").section(' ', 1).toLongLong();
    const double ms = double(wall.elapsed());
    f.frames = b.ask("state", "state ").section(' ', 3, 3);
    f.path = b.ask("path", "path ").mid(5);
    f.callerCpu = double(a1 - a0) / ms;
    f.calleeCpu = double(b1 - b0) / ms;
    a.command("hangup");
    pause(500);
    f.ok = true;
    return f;
}

void print(const char *how, const Figures &f)
{
    if (!f.ok) {
        std::printf("%s: not measured (%s)\n", how, qPrintable(f.why));
        return;
    }
    std::printf("answer to connected, %s: median %.0f ms of 10 video calls (each: %s ms)   limit <= 1000 ms   %s\n", how, f.median,
                qPrintable(f.each), f.median <= 1000 ? "ok" : "FAIL");
    std::printf("video call cpu, %s (640x480, VP8 + Opus both ways): caller %.2f, callee %.2f cores   limit <= 1.00 core per side   %s"
                "   (%s frames shown on the callee; pair %s)\n",
                how, f.callerCpu, f.calleeCpu, f.callerCpu <= 1.0 && f.calleeCpu <= 1.0 ? "ok" : "FAIL", qPrintable(f.frames),
                qPrintable(f.path));
}

Figures direct()
{
    test::VethPair link("bc", "10.81.0");
    if (!link.up()) return {false, "this machine refused the namespaces", true};
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Side a(link.a, dir.filePath("a"), port, "A"), b(link.b, dir.filePath("b"), port, "B");
    if (a.id.isEmpty() || b.id.isEmpty() || a.ask("wait-peer " + b.id, "peer ", 20000).isEmpty())
        return {false, "the two nodes did not start or find each other"};
    return measure(a, b);
}

Figures throughTurn()
{
    if (!test::RelayServers::haveTurnServer()) return {false, "no TURN server here (Debian's coturn)", true};
    test::TwoOffices net("bt", "10.83");
    if (!net.up()) return {false, "this machine refused the namespaces", true};
    test::RelayServers servers;
    if (const QString problem = servers.start(net, PALVERO_BRIDGE); !problem.isEmpty()) return {false, problem};
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Side a(net.a, dir.filePath("a"), port, "A"), b(net.b, dir.filePath("b"), port, "B");
    if (a.id.isEmpty() || b.id.isEmpty()) return {false, "the two nodes did not start"};
    if (const QString problem = test::meetThroughBridge(a, b, net.service(), servers.bridgePort); !problem.isEmpty()) return {false, problem};
    return measure(a, b);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::printf("calls: not measured (needs root for network namespaces)\n");
        return 0;
    }
    const Figures onLink = direct();
    print("direct", onLink);
    const Figures relayed = throughTurn();
    print("through TURN", relayed);
    return (onLink.ok || onLink.skipped) && (relayed.ok || relayed.skipped) ? 0 : 1;
}
