#pragma once
// Shared by the benchmark programs: running a task on the event loop, timing, memory figures.

#include "crypto/crypto.h"
#include "loop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <cstdio>
#include <exception>
#include <optional>

namespace palvero::bench {

using loop::run;

// Kilobytes from /proc/<pid>/status ("VmRSS", "VmHWM"); this process by default.
inline long statusKb(const char *field, qint64 pid = 0)
{
    QFile f(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field) + 1).trimmed().split(' ').first().toLong();
    return -1;
}

// Memory a process holds of its own (heap, stacks, anonymous maps; not the files and libraries
// it maps), in kB.
inline long privateKb(qint64 pid = 0) { return statusKb("RssAnon:", pid); }

// Resets the peak resident size so that VmHWM measures from now on.
inline void resetPeak()
{
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

// This machine's ChaCha20-Poly1305 sealing speed on one core, in MB/s, for buffers of `chunk` bytes:
// the limit that every byte through a channel pays.
inline double chachaMBps(qsizetype chunk = 64 * 1024, int ms = 1500)
{
    const QByteArray key(32, 1), nonce(12, 2), plain(chunk, 'p');
    QByteArray out(chunk + 16, Qt::Uninitialized);
    QElapsedTimer t;
    t.start();
    qint64 n = 0;
    while (t.elapsed() < ms) {
        for (int i = 0; i < 64; ++i, ++n) {
            crypto::ChaChaStream s(true, key, nonce);
            s.update(plain, out.data());
            s.finishSeal(out.data() + chunk);
        }
    }
    return double(n) * double(chunk) / (double(t.nsecsElapsed()) / 1e9) / 1e6;
}

// Runs each named mode in a fresh child process, so peak memory and caches do not mix.
inline int runModes(int argc, char **argv, const QStringList &modes, int (*runMode)(const QString &))
{
    if (argc > 1) return runMode(QString::fromLocal8Bit(argv[1]));
    int failures = 0;
    for (const QString &mode : modes) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QCoreApplication::applicationFilePath(), {mode});
        p.waitForFinished(-1);
        if (p.exitCode() != 0) ++failures;
    }
    return failures;
}

// A helper process whose output lines are collected as they come.
struct PeerProcess {
    QProcess process;
    QStringList lines;
    PeerProcess(const QString &program, const QStringList &arguments)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
            while (process.canReadLine()) lines << QString::fromUtf8(process.readLine()).trimmed();
        });
        process.start(program, arguments);
    }
    QString lineStarting(const QString &prefix) const
    {
        for (const QString &l : lines)
            if (l.startsWith(prefix)) return l;
        return {};
    }
    // Turns the event loop for `ms`.
    static void pause(int ms)
    {
        QDeadlineTimer limit(ms);
        while (!limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Turns the event loop until such a line came or `ms` passed; the line or "".
    QString waitLine(const QString &prefix, int ms)
    {
        QDeadlineTimer limit(ms);
        while (lineStarting(prefix).isEmpty() && !limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return lineStarting(prefix);
    }
};

} // namespace palvero::bench
