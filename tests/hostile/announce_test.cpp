// Announcements with made-up ids: what they make the node connect to and keep.
#include "hostile_fixture.h"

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
        n.node->_onAnnouncement(a);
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
    n.node->_onAnnouncement(real);
    ASSERT_TRUE(n.node->peer(colleague.id()));
    const ChatItem sent = run(n.node->sendText(colleague.id(), "Chào"));
    EXPECT_TRUE(waitFor([&] { return colleague.node->_find(n.id(), sent.id); }));
}

} // namespace
