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

// Two offices with no route between them: namespaces `a` (<net>.1.2) and `b` (<net>.2.2), each
// cabled to `server` (<net>.1.1, <net>.2.1), which forwards nothing. Services on the server that
// both offices must reach listen on service() (<net>.0.1), routed through each cable. Gone with
// the object.
struct TwoOffices {
    QString server, a, b, net;
    TwoOffices(const QString &prefix, const QString &network) : net(network)
    {
        const QString pid = QString::number(QCoreApplication::applicationPid());
        server = prefix + "s" + pid;
        a = prefix + "a" + pid;
        b = prefix + "b" + pid;
    }
    QString service() const { return net + ".0.1"; }
    bool up()
    {
        for (const QString &n : {server, a, b})
            if (!(sh("ip netns add " + n) && sh("ip -n " + n + " link set lo up"))) return false;
        if (!sh(QString("ip -n %1 addr add %2/32 dev lo").arg(server, service()))) return false;
        int i = 1;
        for (const QString &office : {a, b}) {
            const QString sub = QString("%1.%2").arg(net).arg(i);
            if (!(sh(QString("ip link add name eth0 netns %1 type veth peer name to%2 netns %3").arg(office).arg(i).arg(server))
                  && sh(QString("ip -n %1 addr add %2.2/24 dev eth0").arg(office, sub)) && sh("ip -n " + office + " link set eth0 up")
                  && sh(QString("ip -n %1 addr add %2.1/24 dev to%3").arg(server, sub).arg(i))
                  && sh(QString("ip -n %1 link set to%2 up").arg(server).arg(i))
                  && sh(QString("ip -n %1 route add %2/32 via %3.1").arg(office, service(), sub))))
                return false;
            ++i;
        }
        return sh("ip netns exec " + server + " sysctl -qw net.ipv4.ip_forward=0");
    }
    ~TwoOffices()
    {
        for (const QString &n : {a, b, server}) sh("ip netns del " + n + " 2>/dev/null");
    }
};

} // namespace palvero::test
