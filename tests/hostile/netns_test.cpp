// The handshake-place attack between hosts: the node in one network namespace, and in another an
// honest colleague beside a host with eight addresses that keeps every handshake place taken.
#include "driver_client.h"
#include "raw_tcp.h"
#include "shell.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

using namespace palvero::test;

// Sockets made while it lives belong to the named namespace (this thread only).
struct InNamespace {
    int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int there;
    bool ok;
    explicit InNamespace(const QString &name)
        : there(::open(QString("/var/run/netns/" + name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC)),
          ok(home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0)
    {
    }
    ~InNamespace()
    {
        if (ok) ::setns(home, CLONE_NEWNET);
        ::close(home);
        ::close(there);
    }
};

// The one TCP port a node listens on inside its namespace.
quint16 listeningPort(const QString &netns)
{
    QProcess ss;
    ss.start("ip", {"netns", "exec", netns, "ss", "-Hltn"});
    ss.waitForFinished(10000);
    for (const QString &line : QString::fromUtf8(ss.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const QString local = line.simplified().section(' ', 3, 3);
        if (local.startsWith("0.0.0.0:")) return quint16(local.section(':', 1).toUInt());
    }
    return 0;
}

TEST(NetnsHostile, AColleagueChatsWhileAHostWithEightAddressesHoldsTheHandshakePlaces)
{
    if (::geteuid() != 0 || QStandardPaths::findExecutable("ip").isEmpty() || QStandardPaths::findExecutable("ss").isEmpty())
        GTEST_SKIP() << "needs root, ip and ss to build network namespaces";
    VethPair link("ph", "10.79.0");
    if (!link.up()) GTEST_SKIP() << "this machine does not allow network namespaces with a veth pair";
    QStringList attackers;
    for (int i = 10; i < 18; ++i) {
        attackers << QString("10.79.0.%1").arg(i);
        ASSERT_TRUE(sh("ip -n " + link.b + " addr add " + attackers.back() + "/24 dev eth0"));
    }
    QTemporaryDir dir;
    const quint16 discovery = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    Driver node(dir.filePath("node"), discovery, "Nút", link.a);
    const quint16 port = listeningPort(link.a);
    ASSERT_NE(port, 0);

    // Every place taken, each connection reopened as soon as the node drops it.
    std::vector<std::pair<QByteArray, int>> holders;
    for (const QString &a : attackers)
        for (int i = 0; i < 4; ++i) holders.push_back({a.toLatin1(), -1});
    int opened = 0;
    auto tend = [&] {
        InNamespace in(link.b);
        ASSERT_TRUE(in.ok);
        for (auto &[from, fd] : holders) {
            if (fd >= 0 && rawClosed(fd)) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0 && (fd = rawConnect(port, from.constData(), "10.79.0.1")) >= 0) ++opened;
        }
    };
    tend();
    ASSERT_EQ(opened, 32);
    QTimer tending;
    QObject::connect(&tending, &QTimer::timeout, tend);
    tending.start(20);
    waitFor([] { return false; }, 500);

    // The colleague must be the one who connects: nodes whose id sorts first reach out by themselves.
    std::unique_ptr<Driver> started;
    for (int i = 0; !started || !(started->id < node.id); ++i)
        started = std::make_unique<Driver>(dir.filePath(QString("colleague%1").arg(i)), discovery, "Đồng nghiệp", link.b);
    Driver &colleague = *started;
    colleague.command("wait-peer " + node.id);
    ASSERT_TRUE(colleague.waitLine("peer " + node.id, 30000));
    colleague.command("burst " + node.id + " 20");
    ASSERT_TRUE(colleague.waitLine("burst-done", 30000));
    EXPECT_TRUE(waitFor([&] { return node.list(colleague.id).size() == 20; }, 30000)) << "the colleague's texts did not all arrive";

    // The refusals are in the log, once per address; waited for, as the holders keep reopening.
    QStringList refusals;
    waitFor([&] {
        node.lines.clear();
        node.command("log");
        if (!node.waitLine("end")) return false;
        refusals = node.lines.filter("Từ chối kết nối từ");
        return !refusals.isEmpty();
    }, 10000);
    EXPECT_GE(refusals.size(), 1);
    EXPECT_LE(refusals.size(), attackers.size()) << refusals.join('\n').toStdString();
    tending.stop();
    for (auto &[from, fd] : holders)
        if (fd >= 0) ::close(fd);
}

} // namespace
