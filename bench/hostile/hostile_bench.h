#pragma once
// The attacks of bench_hostile register themselves here; each runs in a process of its own.
// The node under attack runs in another process (`NodeProcess`), so the figures are the node's
// own processor time and memory, not the attacker's.

#include "bench_util.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

namespace palvero {
class ChatNode;
class StoreFiles;
} // namespace palvero

namespace palvero::bench {

using HostileRun = int (*)();

inline std::map<QString, HostileRun> &hostileAttacks()
{
    static std::map<QString, HostileRun> attacks;
    return attacks;
}

// Names starting with "_" are helpers that the attacks start, not attacks of their own.
struct RegisterAttack {
    RegisterAttack(const char *name, HostileRun run) { hostileAttacks()[QString::fromLatin1(name)] = run; }
};

// Arguments after the attack's name.
inline QStringList &attackArguments()
{
    static QStringList arguments;
    return arguments;
}

// The node under attack, for a helper mode's function: from the folder in the arguments, on
// 127.0.0.1 without discovery, with the ids after the folder as colleagues (stored contacts the
// user talks with). It prints "port N" and "id X", hands every line written to it to `onLine`,
// and serves until its standard input closes. `disk` stands in for the store's files.
int serveNode(std::shared_ptr<StoreFiles> disk = nullptr,
              std::function<void(const QByteArray &line, ChatNode &node)> onLine = {});

// This program as such a node (`_node <folder> <colleague ids...>`, or another helper mode).
struct NodeProcess : PeerProcess {
    quint16 port = 0;
    QString id;
    explicit NodeProcess(const QString &folder, const QStringList &colleagues = {}, const QString &mode = QStringLiteral("_node"))
        : PeerProcess(QCoreApplication::applicationFilePath(), QStringList {mode, folder} + colleagues)
    {
        port = quint16(waitLine("port ", 20000).mid(5).toUInt());
        id = waitLine("id ", 5000).mid(3);
    }
    ~NodeProcess()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(20000)) process.kill();
    }
    qint64 pid() const { return process.processId(); }
    // User and system processor time of the node so far, in milliseconds.
    double cpuMs() const
    {
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid()));
        if (!f.open(QIODevice::ReadOnly)) return -1;
        const QByteArray stat = f.readAll();
        // The fields after the command name, which may hold spaces, start after its last ')'.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13) return -1;
        return double(fields[11].toLongLong() + fields[12].toLongLong()) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
    }
    long residentKb() const { return statusKb("VmRSS", pid()); }
    // Turns this process's loop for `ms`.
    static void spin(int ms) { PeerProcess::pause(ms); }
};

} // namespace palvero::bench
