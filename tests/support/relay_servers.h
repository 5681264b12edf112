#pragma once
// palvero-bridge and a real TURN server (Debian's coturn) on the server of TwoOffices, set up as
// an office's administrator would: the bridge hands the TURN server's address and credentials
// to every node under "ice".

#include "loop.h"
#include "shell.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace palvero::test {

struct RelayServers {
    QTemporaryDir dir;
    QProcess bridge, turn;
    quint16 bridgePort = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    QString turnOutput;

    static bool haveTurnServer() { return !QStandardPaths::findExecutable("turnserver").isEmpty(); }

    // Empty when both answer; otherwise what failed.
    QString start(const TwoOffices &net, const QString &bridgeProgram)
    {
        const QString secret = QString::number(QRandomGenerator::global()->generate64(), 36);
        turn.setProcessChannelMode(QProcess::MergedChannels);
        turn.start("ip", {"netns", "exec", net.server, "turnserver", "-n", "--listening-ip=" + net.service(),
                          "--relay-ip=" + net.service(), "--listening-port=3478", "--min-port=49152", "--max-port=49999",
                          "--lt-cred-mech", "--user=palvero:" + secret, "--realm=palvero.test", "--fingerprint", "--no-cli",
                          "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log", "--pidfile=" + dir.filePath("turn.pid")});
        QDeadlineTimer limit(10000);
        while (!turnOutput.contains("Relay ports initialization done") && !limit.hasExpired() && turn.state() != QProcess::NotRunning) {
            turn.waitForReadyRead(200);
            turnOutput += QString::fromUtf8(turn.readAll());
        }
        if (!turnOutput.contains("Relay ports initialization done")) return "the TURN server did not start: " + turnOutput.right(600);

        QFile config(dir.filePath("palvero-bridge.json"));
        if (!config.open(QIODevice::WriteOnly)) return "cannot write the bridge's configuration";
        config.write(QString(R"({"listen": "%1", "port": %2, "ice": [
  {"urls": "stun:%1:3478"},
  {"urls": "turn:%1:3478", "username": "palvero", "credential": "%3"}
]})").arg(net.service()).arg(bridgePort).arg(secret).toUtf8());
        config.close();
        bridge.start("ip", {"netns", "exec", net.server, bridgeProgram, "--config", config.fileName()});
        if (!bridge.waitForReadyRead(10000) || !bridge.readAll().startsWith("palvero-bridge listening")) return "the bridge did not start";
        return {};
    }
    ~RelayServers()
    {
        for (QProcess *p : {&bridge, &turn}) {
            p->terminate();
            if (!p->waitForFinished(5000)) p->kill();
        }
    }
};

// Two driver processes (anything with `id` and ask()) use the bridge and see each other listed
// there; then `b` writes to `a`, since from outside the office only a colleague one has written to
// may ring. Empty when done; otherwise what failed.
template<class Node>
QString meetThroughBridge(Node &a, Node &b, const QString &host, quint16 port)
{
    for (Node *n : {&a, &b}) n->ask(QString("bridge %1 %2").arg(host).arg(port), "bridging");
    const auto listed = [](Node &x, Node &y) { return x.ask("bridge-peer " + y.id, "bridge-peer ").endsWith(" 1"); };
    if (!loop::waitFor([&] { return listed(a, b) && listed(b, a); }, 20000)) return "the nodes did not meet through the bridge";
    if (b.ask("text " + a.id + " chào anh", "sent").isEmpty()) return "the first text did not go";
    return {};
}

} // namespace palvero::test
