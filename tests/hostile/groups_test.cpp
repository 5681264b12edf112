// Groups from strangers: they wait as quiet, bounded requests, never crowd out a colleague's
// group, and their member lists never fill the peer table.
#include "crypto/crypto.h"
#include "hostile_fixture.h"
#include "node_test_access.h"

#include <QObject>

using namespace palvero;
using namespace palvero::test;

namespace {

Json ginfoOf(const Group &g) { return Json {{"t", "ginfo"}, {"env", g.env.toJson()}}; }
Json gmsgOf(const GroupMessage &m) { return Json {{"t", "gmsg"}, {"env", m.env.toJson()}}; }

// A group signed by `by`, listing `by`, the user and whoever else is given.
Group groupBy(const Identity &by, const QString &name, const QStringList &others, const QString &gid = uuid())
{
    MemberMap members;
    members.insert(by.id(), by.name());
    for (const QString &id : others) members.insert(id, QStringLiteral("Thành viên ") + id.left(4));
    return Group::create(by, gid, name, by.id(), members, 1);
}

// The ids of 40 hex digits nobody holds a key for.
QStringList madeUpIds(int n)
{
    QStringList ids;
    for (int i = 0; i < n; ++i) ids << QString::fromLatin1(crypto::sha256(QByteArray::number(i) + uuid().toLatin1()).toHex().left(40));
    return ids;
}

bool isRequest(ChatNode &node, const QString &gid) { return NodeTestAccess::groups(node).isRequest(gid); }

// Everything sent before was handled: the node answers in order.
bool nothingBeforePong(TestPeer &x)
{
    x.send({{"t", "ping"}});
    const auto m = x.receive(10000);
    return m && (*m)["t"] == "pong";
}

// Everything sent before was handled, whatever the node answered meanwhile.
bool caughtUp(TestPeer &x)
{
    x.send({{"t", "ping"}});
    while (const auto m = x.receive(10000))
        if ((*m)["t"] == "pong") return true;
    return false;
}

QStringList noticesIn(ChatNode &node, const QString &conversation)
{
    QStringList out;
    for (const ChatItem &i : node.messages(conversation))
        if (i.system && i.text) out << *i.text;
    return out;
}

// What the user is told about: the unread count and the notifications.
struct Told {
    int incoming = 0;
    explicit Told(ChatNode &node) { QObject::connect(&node, &ChatNode::incoming, [this](const ChatItem &) { ++incoming; }); }
};

// The user, and a colleague the user added by hand, with a real connection between them.
struct Office {
    NodeBox n {"Ngọc", privateDiscoveryPort(), false};
    NodeBox lan {"Lan", privateDiscoveryPort(), false};
    Office()
    {
        run(lan.node->connectTo("127.0.0.1", n.node->port()));
        EXPECT_TRUE(waitFor([&] { return n.node->peer(lan.id()) && n.node->peer(lan.id())->connected(); }));
        n.node->addContact(lan.id(), "Lan");
        EXPECT_FALSE(n.node->isStranger(lan.id()));
    }
};

TEST(HostileGroups, StrangersGroupsWaitAsRequestsWhileAColleaguesGroupArrivesWithItsNotice)
{
    Office o;
    ChatNode &n = *o.n.node;
    Told told(n);
    // 505 groups, each signed by a throwaway identity, handed over by five strangers.
    std::vector<std::unique_ptr<TestPeer>> strangers;
    for (int i = 0; i < 5; ++i) strangers.push_back(std::make_unique<TestPeer>(n));
    QStringList sent;
    QString colleagues;
    for (int i = 0; i < 505; ++i) {
        const Identity throwaway = Identity::generate(QString("Khuyến mãi %1").arg(i));
        const Group g = groupBy(throwaway, QString("Quà tặng %1").arg(i), {o.n.id()});
        strangers[size_t(i % 5)]->send(ginfoOf(g));
        sent << g.id;
        if (i == 502) colleagues = o.lan.node->createGroup("Phòng kế toán", {o.n.id()}).id;
    }
    ASSERT_TRUE(waitFor([&] { return isRequest(n, sent.last()) && n.group(colleagues); }, 10000));
    // The colleague's group is the user's one group, with its notice.
    EXPECT_EQ(n.groups().size(), 1);
    EXPECT_EQ(noticesIn(n, "g_" + colleagues), QStringList {"Lan đã thêm bạn vào nhóm \"Phòng kế toán\""});
    // The strangers' groups: the newest 20 wait, the older ones went first; none left a trace.
    const QList<Group> waiting = NodeTestAccess::groups(n).requests();
    ASSERT_EQ(waiting.size(), GroupChat::kMaxRequests);
    for (int i = 0; i < GroupChat::kMaxRequests; ++i) EXPECT_EQ(waiting[i].id, sent[sent.size() - 1 - i]) << i;
    for (const QString &gid : sent) EXPECT_TRUE(n.messages("g_" + gid).isEmpty()) << "a notice for " << gid.toStdString();
    EXPECT_EQ(n.totalUnread(), 0);
    EXPECT_EQ(told.incoming, 0);
    // The colleague's group works as ever while the requests wait.
    o.lan.node->sendGroupText(colleagues, "Họp lúc 9 giờ");
    ASSERT_TRUE(waitFor([&] { return n.unread("g_" + colleagues) == 1; }));
    EXPECT_EQ(told.incoming, 1);
}

TEST(HostileGroups, StrangersPostsInARequestAreBoundedAndSilentUntilAKnownMemberPosts)
{
    NodeBox box("Ngọc", privateDiscoveryPort(), false);
    ChatNode &n = *box.node;
    TestPeer stranger(n);
    TestPeer colleague(n, false, Identity::generate("Cường"));
    n.addContact(colleague.id(), "Cường");
    Told told(n);
    const Group g = groupBy(stranger.identity, "Đầu tư sinh lời", {box.id(), colleague.id()});
    stranger.send(ginfoOf(g));
    ASSERT_TRUE(waitFor([&] { return isRequest(n, g.id); }));
    const QString conversation = "g_" + g.id;
    // 300 long posts (and recalls of them) from the stranger.
    for (int i = 0; i < 300; ++i) {
        const GroupMessage m = GroupMessage::create(stranger.identity, g.id, uuid(), QString(8192, QChar(u'ư')));
        stranger.send(gmsgOf(m));
        if (i % 50 == 0)
            stranger.send(gmsgOf(GroupMessage::create(stranger.identity, g.id, uuid(), QString(), std::nullopt, m.id)));
    }
    ASSERT_TRUE(caughtUp(stranger));
    const QList<ChatItem> kept = n.messages(conversation);
    EXPECT_LE(kept.size(), GroupChat::kMaxRequestMessages);
    EXPECT_FALSE(kept.isEmpty());
    qsizetype text = 0;
    for (const ChatItem &i : kept) text += i.text ? i.text->size() : 0;
    EXPECT_LE(text, GroupChat::kMaxRequestText);
    EXPECT_EQ(n.unread(conversation), 0);
    EXPECT_EQ(told.incoming, 0);
    EXPECT_TRUE(noticesIn(n, conversation).filter("đã thêm bạn").isEmpty());
    EXPECT_TRUE(n.groups().isEmpty());

    // The colleague speaks in it: now it is the user's group, with its notice, and it counts.
    colleague.send(gmsgOf(GroupMessage::create(colleague.identity, g.id, uuid(), "Nhóm này của phòng mình đấy")));
    ASSERT_TRUE(waitFor([&] { return n.group(g.id).has_value(); }));
    EXPECT_FALSE(isRequest(n, g.id));
    EXPECT_EQ(noticesIn(n, conversation).filter("đã thêm bạn").size(), 1);
    ASSERT_TRUE(waitFor([&] { return n.unread(conversation) == 1; }));
    EXPECT_EQ(told.incoming, 1);
}

TEST(HostileGroups, RequestsSurviveARestartAndOlderStoresReadAsGroups)
{
    NodeBox box("Ngọc", privateDiscoveryPort(), false);
    QStringList requests;
    QString maker;
    {
        TestPeer stranger(*box.node);
        maker = stranger.id();
        for (int i = 0; i < 3; ++i) {
            const Group g = groupBy(stranger.identity, QString("Lời mời %1").arg(i), {box.id()});
            stranger.send(ginfoOf(g));
            requests << g.id;
        }
        stranger.send(gmsgOf(GroupMessage::create(stranger.identity, requests[0], uuid(), "Xin chào")));
        ASSERT_TRUE(waitFor([&] { return box.node->messages("g_" + requests[0]).size() == 1; }));
    }
    // What an older version kept: a stranger's group among the user's, and no record of requests.
    const Identity other = Identity::generate("Người cũ");
    const Group older = groupBy(other, "Nhóm từ trước", {box.id()});
    NodeTestAccess::groups(*box.node)._applyGroup(older, std::nullopt);
    NodeTestAccess::groups(*box.node).declineRequest(requests[2]);
    box.restart();
    ChatNode &n = *box.node;
    EXPECT_TRUE(isRequest(n, requests[0]));
    EXPECT_TRUE(isRequest(n, requests[1]));
    EXPECT_FALSE(isRequest(n, requests[2]));
    EXPECT_EQ(n.messages("g_" + requests[0]).size(), 1);
    EXPECT_TRUE(n.group(older.id).has_value());
    EXPECT_FALSE(isRequest(n, older.id));
    EXPECT_EQ(n.groups().size(), 1);
    // A declined group offered again stays out, after the restart too.
    TestPeer again(n, false, Identity::generate("Lạ"));
    const Group declined = groupBy(again.identity, "Lại nữa", {box.id()}, requests[2]);
    again.send(ginfoOf(declined));
    ASSERT_TRUE(nothingBeforePong(again));
    EXPECT_FALSE(isRequest(n, requests[2]));
    // The user takes one up: a group with its notice, nothing unread.
    ASSERT_TRUE(NodeTestAccess::groups(n).acceptRequest(requests[0]));
    ASSERT_TRUE(n.group(requests[0]).has_value());
    EXPECT_EQ(noticesIn(n, "g_" + requests[0]).filter("đã thêm bạn vào nhóm \"Lời mời 0\"").size(), 1);
    EXPECT_EQ(n.unread("g_" + requests[0]), 0);
    EXPECT_EQ(n.groups().size(), 2);
    box.restart();
    EXPECT_TRUE(box.node->group(requests[0]).has_value());
    EXPECT_EQ(NodeTestAccess::groups(*box.node).requests().size(), 1);
    // Blocking its maker anywhere hides what is left.
    run(box.node->block(maker));
    EXPECT_TRUE(NodeTestAccess::groups(*box.node).requests().isEmpty());
}

TEST(HostileGroups, HugeMemberListsLeaveRoomInThePeerTableForNewcomers)
{
    const quint16 port = privateDiscoveryPort();
    NodeBox box("Ngọc", port);
    ChatNode &n = *box.node;
    TestPeer stranger(n);
    TestPeer colleague(n, false, Identity::generate("Cường"));
    n.addContact(colleague.id(), "Cường");
    const int before = n.peerCount();
    // Four strangers' groups of 512, then four of the colleague's, all but two members made up.
    for (int i = 0; i < 4; ++i) stranger.send(ginfoOf(groupBy(stranger.identity, "Lạ", QStringList {box.id()} + madeUpIds(510))));
    ASSERT_TRUE(nothingBeforePong(stranger));
    EXPECT_EQ(NodeTestAccess::groups(n).requests().size(), 4);
    EXPECT_EQ(n.peerCount(), before) << "a request's members get no place";
    for (int i = 0; i < 4; ++i) colleague.send(ginfoOf(groupBy(colleague.identity, "Đông", QStringList {box.id()} + madeUpIds(510))));
    ASSERT_TRUE(waitFor([&] { return n.groups().size() == 4; }));
    EXPECT_LE(n.peerCount(), GroupChat::kMaxMemberPeers);
    // Members only named, never heard, leave the table as idle strangers do; the colleague, heard,
    // stays, and the groups still reach it.
    for (int tick = 0; tick < 40; ++tick) NodeTestAccess::tick(n); // 64 looks each
    EXPECT_LE(n.peerCount(), before + ChatNode::kMaxIdleStrangers);
    ASSERT_TRUE(n.peer(colleague.id()));
    ASSERT_TRUE(n.sendGroupText(n.groups().front().id, "Vẫn đến"));
    bool posted = false;
    while (const auto m = colleague.receive(5000))
        if ((*m)["t"] == "gmsg") {
            posted = true;
            break;
        }
    EXPECT_TRUE(posted);
    // Somebody new announces themselves and still gets a place, and a channel.
    NodeBox newcomer("Mới", port);
    ASSERT_TRUE(waitFor([&] { return n.peer(newcomer.id()) && n.canContact(newcomer.id()); }, 10000));
    EXPECT_LE(n.peerCount(), ChatNode::kMaxPeers);
    const ChatItem hello = run(newcomer.node->sendText(box.id(), "Chào chị"));
    EXPECT_TRUE(waitFor([&] { return n.store().findForUpdate(newcomer.id(), hello.id); }));
}

} // namespace
