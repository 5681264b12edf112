// Announcements with made-up ids: what they make the node connect to and keep.
#include "hostile_fixture.h"
#include "node_test_access.h"

#include <QTcpServer>
#include <QTcpSocket>

using namespace palvero;
using namespace palvero::test;

namespace {

// An id that sorts after any real one, so the node is the side that connects.
QString madeUpId(int i) { return QStringLiteral("ffff") + QString::number(i, 16).rightJustified(36, u'0'); }

TEST(Announcements, FreshIdsAimedAtHostsCauseBoundedConnectionsAndEntries)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    NodeBox colleague("Đồng nghiệp", privateDiscoveryPort(), false);
    // The hosts the packets name: one listener on every 127.x address, never answering a hello.
    QTcpServer target;
    ASSERT_TRUE(target.listen(QHostAddress::AnyIPv4));
    int connections = 0;
    QObject::connect(&target, &QTcpServer::newConnection, [&] {
        while (target.hasPendingConnections()) {
            target.nextPendingConnection()->setParent(&target);
            ++connections;
        }
    });
    const int before = n.node->peerCount();
    for (int i = 0; i < 3000; ++i) {
        Announcement a;
        a.id = madeUpId(i);
        a.name = QString("Máy %1").arg(i);
        a.address = QHostAddress(QString("127.0.1.%1").arg(i % 100 + 1));
        a.port = target.serverPort();
        NodeTestAccess::hearAnnouncement(*n.node, a);
    }
    waitFor([] { return false; }, 1500);
    EXPECT_LE(connections, ChatNode::kMaxAutoConnectsInFlight);
    EXPECT_LE(n.node->peerCount() - before, 100 * ChatNode::kNewIdsPerAddress);
    // The colleague is still heard, reached and written to.
    Announcement real;
    real.id = colleague.id();
    real.name = "Đồng nghiệp";
    real.address = QHostAddress::LocalHost;
    real.port = colleague.node->port();
    NodeTestAccess::hearAnnouncement(*n.node, real);
    ASSERT_TRUE(n.node->peer(colleague.id()));
    const ChatItem sent = run(n.node->sendText(colleague.id(), "Chào"));
    EXPECT_TRUE(waitFor([&] { return colleague.node->store().findForUpdate(n.id(), sent.id); }));
}

// A flood of fresh ids, ten at a time from many addresses, aimed at a host that accepts and
// never answers: a colleague who turns up in the middle of it gets a place and a channel soon.
TEST(Announcements, AColleagueArrivingDuringAFloodOfFreshIdsIsConnected)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    // The colleague's id sorts after the node's: the node is the side that must connect.
    Identity later = Identity::generate("Đồng nghiệp");
    while (!(n.id() < later.id())) later = Identity::generate("Đồng nghiệp");
    NodeBox colleague("Đồng nghiệp", privateDiscoveryPort(), false, later);
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::AnyIPv4));
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (silent.hasPendingConnections()) silent.nextPendingConnection()->setParent(&silent);
    });
    Announcement real;
    real.id = colleague.id();
    real.name = "Đồng nghiệp";
    real.address = QHostAddress::LocalHost;
    real.port = colleague.node->port();
    QElapsedTimer flood, since;
    flood.start();
    qint64 connectedAfter = -1;
    for (int i = 0; i < 2400 && connectedAfter < 0; i += 10) {
        for (int k = i; k < i + 10; ++k) {
            Announcement a;
            a.id = madeUpId(k);
            a.name = QString("Máy %1").arg(k);
            a.address = QHostAddress(QString("127.0.%1.%2").arg(2 + k / 16 / 200).arg(k / 16 % 200 + 1));
            a.port = silent.serverPort();
            NodeTestAccess::hearAnnouncement(*n.node, a);
        }
        // The colleague announces every second from the flood's third second on.
        if (flood.elapsed() >= 3000 && (!since.isValid() || since.elapsed() >= 1000)) {
            if (!since.isValid()) flood.restart();
            since.start();
            NodeTestAccess::hearAnnouncement(*n.node, real);
        }
        if (since.isValid() && n.node->peer(colleague.id()) && n.node->peer(colleague.id())->connected()) connectedAfter = flood.elapsed();
        waitFor([] { return false; }, 50);
    }
    EXPECT_GE(connectedAfter, 0) << "not connected while the flood lasted";
    EXPECT_LE(connectedAfter, 5000);
    EXPECT_LE(n.node->peerCount(), ChatNode::kMaxPeers);
}

} // namespace
