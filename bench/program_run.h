#pragma once
// The real program as a benchmark starts it: a home folder of its own, discovery kept inside a
// private network namespace when we may make one, its first frame and its resident size.

#include "bench_util.h"
#include "loop.h"

#include <QFile>
#include <QProcess>
#include <ctime>
#include <unistd.h>

namespace palvero::bench {

inline long long monotonicNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

struct Namespace {
    QString name = QString("pvb%1").arg(::getpid());
    bool ok = ::geteuid() == 0 && QProcess::execute("ip", {"netns", "add", name}) == 0 &&
              QProcess::execute("ip", {"-n", name, "link", "set", "lo", "up"}) == 0;
    ~Namespace()
    {
        if (ok) QProcess::execute("ip", {"netns", "del", name});
    }
};

class ProgramRun {
public:
    ProgramRun(const QString &home, const Namespace &ns)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("PALVERO_REPORT_FIRST_FRAME", "1");
        _p.setProcessEnvironment(env);
        startedNs = monotonicNs();
        if (ns.ok)
            _p.start("ip", {"netns", "exec", ns.name, PALVERO_EXE}); // ip execs it: the same process
        else
            _p.start(PALVERO_EXE, {});
    }
    ~ProgramRun()
    {
        _p.terminate();
        _p.waitForFinished(20000);
    }
    // The monotonic time of its first frame, or 0 when none came within `ms`.
    long long waitForFirstFrame(int ms)
    {
        long long frame = 0;
        loop::waitFor([&] {
            while (_p.canReadLine()) {
                const QByteArray line = _p.readLine().trimmed();
                if (line.startsWith("first-frame-ns ")) frame = line.mid(15).toLongLong();
            }
            return frame != 0 || _p.state() == QProcess::NotRunning;
        }, ms);
        return frame;
    }
    long rssKb() { return palvero::bench::statusKb("VmRSS:", _p.processId()); }
    long privateKb() { return palvero::bench::privateKb(_p.processId()); }
    QByteArray errors() { return _p.readAllStandardError(); }

    long long startedNs = 0;

private:
    QProcess _p;
};

} // namespace palvero::bench
