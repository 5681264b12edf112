#pragma once
// Runs a shell command line and tells whether it succeeded; for setting up network namespaces.

#include <QCoreApplication>
#include <QProcess>
#include <QString>

namespace palvero::test {

inline bool sh(const QString &command)
{
    QProcess p;
    p.start("sh", {"-c", command});
    p.waitForFinished(20000);
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Two hosts: network namespaces `a` and `b` joined by a veth pair, eth0 on both sides, with
// <net>.1 and <net>.2; gone with the object.
struct VethPair {
    QString a, b, net;
    VethPair(const QString &prefix, const QString &network) : net(network)
    {
        const QString pid = QString::number(QCoreApplication::applicationPid());
        a = prefix + "a" + pid;
        b = prefix + "b" + pid;
    }
    bool up()
    {
        return sh("ip netns add " + a) && sh("ip netns add " + b) && sh("ip -n " + a + " link set lo up")
            && sh("ip -n " + b + " link set lo up")
            && sh(QString("ip link add name eth0 netns %1 type veth peer name eth0 netns %2").arg(a, b))
            && sh("ip -n " + a + " addr add " + net + ".1/24 dev eth0") && sh("ip -n " + b + " addr add " + net + ".2/24 dev eth0")
            && sh("ip -n " + a + " link set eth0 up") && sh("ip -n " + b + " link set eth0 up");
    }
    bool set(bool on) { return sh("ip -n " + a + " link set eth0 " + (on ? "up" : "down")); }
    ~VethPair()
    {
        sh("ip netns del " + a + " 2>/dev/null");
        sh("ip netns del " + b + " 2>/dev/null");
    }
};

} // namespace palvero::test
