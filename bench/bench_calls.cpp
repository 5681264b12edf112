// Calls between two hosts (network namespaces joined by a veth pair), one node process with the
// real media engine on test sources in each:
//   answer  the time from "Trả lời" to media connected, median of 10 video calls (limit 1 s)
//   cpu     processor time of each side during a 640×480 video call (limit one core)
#include "bench_util.h"
#include "shell.h"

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::printf("calls: not measured (needs root for network namespaces)\n");
        return 0;
    }
    test::VethPair link("bc", "10.81.0");
    if (!link.up()) {
        std::printf("calls: not measured (this machine refused the namespaces)\n");
        return 0;
    }
    QTemporaryDir dir;
    const quint16 port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Side a(link.a, dir.filePath("a"), port, "A"), b(link.b, dir.filePath("b"), port, "B");
    if (a.id.isEmpty() || b.id.isEmpty() || a.ask("wait-peer " + b.id, "peer ", 20000).isEmpty()) {
        std::printf("calls: not measured (the two nodes did not start or find each other)\n");
        return 1;
    }

    // From "Trả lời" to media connected, as the callee sees it.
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
        std::printf("answer to connected: not measured (only %zu of 10 calls connected)\n", times.size());
        return 1;
    }
    std::vector<int> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double median = (sorted[4] + sorted[5]) / 2.0;
    QStringList each;
    for (int t : times) each << QString::number(t);
    std::printf("answer to connected: median %.0f ms of 10 video calls (each: %s ms)   limit <= 1000 ms   %s\n", median,
                qPrintable(each.join(' ')), median <= 1000 ? "ok" : "FAIL");

    // Processor time of a running 640×480 video call, over 10 s.
    b.p->lines.clear();
    a.command("call " + b.id + " video");
    b.p->waitLine("ringing", 20000);
    if (b.ask("accept", "connected ", 20000).isEmpty()) {
        std::printf("video call cpu: not measured (the call did not connect)\n");
        return 1;
    }
    pause(2000); // past the start, where the encoders settle
    const qint64 a0 = a.ask("cpu", "cpu ").section(' ', 1).toLongLong(), b0 = b.ask("cpu", "cpu ").section(' ', 1).toLongLong();
    QElapsedTimer wall;
    wall.start();
    pause(10000);
    const qint64 a1 = a.ask("cpu", "cpu ").section(' ', 1).toLongLong(), b1 = b.ask("cpu", "cpu ").section(' ', 1).toLongLong();
    const double ms = double(wall.elapsed());
    const QString frames = b.ask("state", "state ").section(' ', 3, 3);
    const double ca = double(a1 - a0) / ms, cb = double(b1 - b0) / ms;
    std::printf("video call cpu (640x480, VP8 + Opus both ways): caller %.2f, callee %.2f cores   limit <= 1.00 core per side   %s"
                "   (%s frames shown on the callee in all)\n",
                ca, cb, ca <= 1.0 && cb <= 1.0 ? "ok" : "FAIL", qPrintable(frames));
    a.command("hangup");
    pause(500);
    return 0;
}
