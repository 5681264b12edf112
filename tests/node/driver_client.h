#pragma once
// Talks to node_driver processes: one node per process, driven by commands on its standard input.

#include "test_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

namespace palvero::test {

class Driver {
public:
    // `netns`: run inside that network namespace, on its real interfaces.
    // `program`: another driver with the same commands and "ready" line (node_driver by default).
    Driver(const QString &folder, quint16 port, const QString &name, const QString &netns = {}, const QString &program = {})
        : netns(netns), program(program.isEmpty() ? QStringLiteral(PALVERO_NODE_DRIVER) : program)
    {
        start(folder, port, name);
    }
    ~Driver()
    {
        p.kill();
        p.waitForFinished(3000);
    }
    void start(const QString &folder, quint16 port, const QString &name)
    {
        lines.clear();
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (netns.isEmpty()) p.start(program, {folder, QString::number(port), name});
        else p.start("ip", {"netns", "exec", netns, program, folder, QString::number(port), name, "lan"});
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
    // The line that answers `c`, the first one starting with `prefix`.
    QString ask(const QString &c, const QString &prefix)
    {
        lines.clear();
        command(c);
        QString answer;
        waitFor([&] {
            for (const QString &l : lines)
                if (l.startsWith(prefix)) {
                    answer = l;
                    return true;
                }
            return false;
        }, 10000);
        return answer;
    }
    // "file <state> <transferred> <size> <path>" split up.
    QStringList file(const QString &peer, const QString &item) { return ask("file " + peer + " " + item, "file ").split(' '); }
    QString netns;
    QString program;
    QProcess p;
    QStringList lines;
    QString id;
};

inline QByteArray sha256Of(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result();
}

inline QString writeNoise(const QString &path, qint64 size)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0; left -= block.size()) {
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    return path;
}

// The partial file of the one download in `folder`, if any.
inline qint64 partialLength(const QString &downloads)
{
    const QFileInfoList parts = QDir(downloads).entryInfoList({"*.part"}, QDir::Files | QDir::Hidden);
    return parts.size() == 1 ? parts.first().size() : -1;
}


} // namespace palvero::test
