// Start-up and idle memory of the real program with an empty profile, under the display in
// $DISPLAY (run it with xvfb-run): process start to the first frame of the window, then the
// resident size after 10 s of idling.
#include "bench_util.h"

#include <QProcess>
#include <QTemporaryDir>
#include <ctime>
#include <unistd.h>

using namespace palvero;

namespace {

long long monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

long rssKb(qint64 pid)
{
    QFile f(QString("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// The program's discovery stays inside a private network namespace when we may make one.
struct Namespace {
    QString name = QString("pvb%1").arg(::getpid());
    bool ok = ::geteuid() == 0 && QProcess::execute("ip", {"netns", "add", name}) == 0 &&
              QProcess::execute("ip", {"-n", name, "link", "set", "lo", "up"}) == 0;
    ~Namespace()
    {
        if (ok) QProcess::execute("ip", {"netns", "del", name});
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_startup needs a display: xvfb-run -a bench_startup\n");
        return 2;
    }
    Namespace ns;
    constexpr int kRuns = 5;
    std::vector<double> firstFrameMs;
    long idleKb = -1;
    for (int i = 0; i < kRuns; ++i) {
        QTemporaryDir home;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("PALVERO_REPORT_FIRST_FRAME", "1");
        p.setProcessEnvironment(env);
        const long long started = monotonicNs();
        if (ns.ok)
            p.start("ip", {"netns", "exec", ns.name, PALVERO_EXE});
        else
            p.start(PALVERO_EXE, {});
        long long frame = 0;
        loop::waitFor([&] {
            while (p.canReadLine()) {
                const QByteArray line = p.readLine().trimmed();
                if (line.startsWith("first-frame-ns ")) frame = line.mid(15).toLongLong();
            }
            return frame != 0 || p.state() == QProcess::NotRunning;
        }, 20000);
        if (frame == 0) {
            std::fprintf(stderr, "no frame reported: %s\n", p.readAllStandardError().constData());
            return 1;
        }
        firstFrameMs.push_back((frame - started) / 1e6);
        if (i == kRuns - 1) {
            loop::waitFor([] { return false; }, 10000);
            idleKb = rssKb(p.processId());
        }
        p.terminate();
        p.waitForFinished(20000);
    }
    std::sort(firstFrameMs.begin(), firstFrameMs.end());
    std::printf("start to first frame (empty profile, %d runs%s): median %.0f ms, worst %.0f ms   limit 1000 ms\n", kRuns,
                ns.ok ? ", private network" : "", firstFrameMs[kRuns / 2], firstFrameMs.back());
    std::printf("idle resident memory after 10 s: %.1f MB   limit 120 MB\n", idleKb / 1024.0);
    return 0;
}
