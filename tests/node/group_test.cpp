// Groups between nodes: changes and their notices, posting and recall, synchronisation by digest
// and by list, the reach rule, group files fetched from any holder, and what a member refuses.
#include "crypto/crypto.h"
#include "node_fixture.h"
#include "signed_messages.h"
#include "node_test_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace palvero;
using namespace palvero::test;

namespace {


// Nodes on loopback discovery, so each can reach the others again after a channel closes.
// Colleagues: each has the others in its contacts, so their groups are no strangers' requests.
struct Mesh {
    // Kept as a member so that a test can start a stopped node again on the port the rest of the
    // mesh still uses; without the same port the others would not find it.
    quint16 port = privateDiscoveryPort();
    // Held by pointer to the box rather than to the node: a test may reset the node inside a box
    // while the box goes on giving the member's id and the directory it stored its data in.
    std::vector<std::unique_ptr<NodeBox>> n;
    explicit Mesh(const QStringList &names)
    {
        for (const QString &name : names) n.push_back(std::make_unique<NodeBox>(name, port));
        for (auto &x : n)
            for (auto &y : n)
                if (x != y) x->node->addContact(y->id(), y->identity.name());
        // Checks every ordered pair, so three names mean six conditions, each needing a known peer
        // that can be contacted and has a non-zero port. This is reachability only, not an open
        // channel, which is why tests that depend on a live channel wait for connected()
        // themselves. EXPECT is used because gtest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_TRUE(waitFor([&] {
            for (auto &x : n)
                for (auto &y : n)
                    if (x != y && !(x->node->peer(y->id()) && x->node->canContact(y->id()) && x->node->peer(y->id())->port))
                        return false;
            return true;
        }, 10000));
    }
    // Dereferences the node, so it must not be called for a member whose node was reset until that
    // member is started again. id() below stays usable in between, and several tests rely on that.
    ChatNode &operator[](size_t i) { return *n[i]->node; }
    QString id(size_t i) const { return n[i]->id(); }
};

// Texts of the system items in the group's conversation, in stored order, so last() is the most
// recent change. Conversations of groups are keyed by "g_" plus the group id.
QStringList notices(ChatNode &node, const QString &gid)
{
    QStringList out;
    for (const ChatItem &i : node.messages("g_" + gid))
        if (i.system && i.text) out << *i.text;
    return out;
}

// The signed messages a member holds, as the sync sees them.
QStringList signedIds(ChatNode &node, const QString &gid)
{
    QStringList ids;
    if (const auto g = node.group(gid))
        for (const ChatItem &i : NodeTestAccess::groups(node)._recentGroupMessages(*g)) ids << i.id;
    ids.sort();
    return ids;
}

// Returns 0 for a group the node does not hold. Groups here start at version 1, so waiting for an
// exact version also waits for the group itself to arrive.
qint64 versionAt(ChatNode &node, const QString &gid)
{
    const auto g = node.group(gid);
    return g ? g->version : 0;
}


// Proves silence without waiting for a timeout. Messages on a channel are handled in order, so a
// reply to anything sent earlier would be read before the "pong". It also shows that the channel
// is still open and that what was sent before has been handled. When it returns false, the
// unexpected message has already been consumed.
bool nothingBeforePong(TestPeer &x)
{
    x.send({{"t", "ping"}});
    const auto m = x.receive();
    return m && (*m)["t"] == "pong";
}

// A node and a hand-driven member (a contact) in a group the member made, with the node's first
// answers read.
struct WithMember {
    NodeBox n {"N", privateDiscoveryPort(), false};
    TestPeer x {*n.node};
    Group g;
    WithMember()
    {
        n.node->addContact(x.id(), "X");
        const auto list = join(g, "Nhóm X");
        EXPECT_TRUE(list && (*list)["t"] == "gsync") << (list ? list->dump() : "nothing");
    }
    // The member makes a group of the two of them and tells the node; the node's answer.
    std::optional<Json> join(Group &group, const QString &name)
    {
        MemberMap members;
        members.insert(x.id(), "X");
        members.insert(n.id(), "N");
        group = Group::create(x.identity, uuid(), name, x.id(), members, 1);
        x.send(ginfoOf(group));
        return x.receive();
    }
    // Posts a text signed by the member and waits for its "gack".
    QString post(const QString &text)
    {
        const Json body = gmsgBody(g.id, x.id(), text);
        x.send(gmsgOf(signBody(x.identity, body, "palvero-gmsg-v1\n")));
        const auto ack = x.receive();
        EXPECT_TRUE(ack && (*ack)["t"] == "gack");
        return toQString(body["id"]);
    }
};

} // namespace

TEST(GroupChat, MembersConvergeOnVersionsMessagesAndNotices)
{
    Mesh m({"An", "Bình", "Chi"});
    ChatNode &a = m[0], &b = m[1], &c = m[2];
    const Group g = a.createGroup("  ", {m.id(1), m.id(2)});
    EXPECT_EQ(g.name, "Nhóm mới");
    const QString gid = g.id;
    ASSERT_TRUE(waitFor([&] { return versionAt(b, gid) == 1 && versionAt(c, gid) == 1; }));
    EXPECT_EQ(notices(a, gid), QStringList {"Bạn đã tạo nhóm \"Nhóm mới\""});
    EXPECT_EQ(notices(b, gid), QStringList {"An đã thêm bạn vào nhóm \"Nhóm mới\""});

    b.renameGroup(gid, "   "); // nothing
    EXPECT_EQ(versionAt(b, gid), 1);
    b.renameGroup(gid, " Phòng Kỹ thuật ");
    ASSERT_TRUE(waitFor([&] { return versionAt(a, gid) == 2 && versionAt(c, gid) == 2; }));
    EXPECT_EQ(a.group(gid)->name, "Phòng Kỹ thuật");
    EXPECT_EQ(notices(c, gid).last(), "Bình đã đổi tên nhóm thành \"Phòng Kỹ thuật\"");

    // Posting: pending, then sent, then delivered on the first receipt.
    const auto t1 = a.sendGroupText(gid, "chào cả nhóm");
    ASSERT_TRUE(t1);
    const auto t2 = b.sendGroupText(gid, "chào An");
    const auto t3 = c.sendGroupText(gid, "gõ nhầm");
    ASSERT_TRUE(waitFor([&] { return signedIds(a, gid).size() == 3 && signedIds(b, gid).size() == 3 && signedIds(c, gid).size() == 3; }));
    ASSERT_TRUE(waitFor([&] { return a.store().findForUpdate("g_" + gid, t1->id)->status == MessageStatus::delivered; }));
    const ChatItem *got = b.store().findForUpdate("g_" + gid, t1->id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->author, m.id(0));
    EXPECT_EQ(got->text, "chào cả nhóm");
    EXPECT_EQ(b.unread("g_" + gid), 2);

    run(c.recall("g_" + gid, t3->id));
    ASSERT_TRUE(waitFor([&] { return a.store().findForUpdate("g_" + gid, t3->id)->recalled && b.store().findForUpdate("g_" + gid, t3->id)->recalled; }));
    EXPECT_FALSE(a.store().findForUpdate("g_" + gid, t3->id)->text);

    // Only the creator removes others; anybody may leave.
    b.removeGroupMember(gid, m.id(2));
    EXPECT_EQ(versionAt(b, gid), 2);
    a.removeGroupMember(gid, m.id(2));
    ASSERT_TRUE(waitFor([&] { return versionAt(b, gid) == 3 && versionAt(c, gid) == 3; }));
    EXPECT_FALSE(c.isActiveGroup(*c.group(gid)));
    EXPECT_EQ(notices(c, gid).last(), "An đã mời bạn ra khỏi nhóm");
    EXPECT_EQ(notices(b, gid).last(), "An đã mời Chi ra khỏi nhóm");
    EXPECT_FALSE(c.sendGroupText(gid, "còn ai không"));

    a.addGroupMembers(gid, {m.id(2)});
    ASSERT_TRUE(waitFor([&] { return versionAt(b, gid) == 4 && versionAt(c, gid) == 4; }));
    EXPECT_EQ(notices(a, gid).last(), "Bạn đã thêm Chi");
    EXPECT_EQ(notices(c, gid).last(), "An đã thêm bạn"); // "bạn" inside the sentence
    EXPECT_TRUE(c.isActiveGroup(*c.group(gid)));
    b.leaveGroup(gid);
    ASSERT_TRUE(waitFor([&] { return versionAt(a, gid) == 5 && versionAt(c, gid) == 5; }));
    EXPECT_EQ(notices(c, gid).last(), "Bình đã rời nhóm");

    // Everybody holds the same signed messages and the same version.
    ASSERT_TRUE(waitFor([&] { return signedIds(a, gid) == signedIds(c, gid); }));
    EXPECT_EQ(signedIds(a, gid), signedIds(b, gid));
    EXPECT_EQ(a.group(gid)->env, c.group(gid)->env);
}

// Two members can sign the same next version independently, so the version alone does not settle
// which record wins. The tie goes to the signer with the greater id, a rule each node can apply
// alone and in any order of arrival. The group stays at version 2: the losing record is replaced,
// not followed by a version 3.
TEST(GroupChat, SimultaneousRenamesConvergeOnTheGreaterPeerId)
{
    Mesh m({"An", "Bình", "Chi"});
    const QString gid = m[0].createGroup("G", {m.id(1), m.id(2)}).id;
    ASSERT_TRUE(waitFor([&] { return versionAt(m[1], gid) == 1 && versionAt(m[2], gid) == 1; }));
    // Both sign version 2 before either hears of the other's.
    m[0].renameGroup(gid, "Tên của An");
    // Called straight after the other rename, with no return to the event loop in between, so no
    // network message can be handled and Bình still builds on version 1.
    m[1].renameGroup(gid, "Tên của Bình");
    const QString winner = std::max(m.id(0), m.id(1)) == m.id(0) ? "Tên của An" : "Tên của Bình";
    // All three are checked, as Chi signed nothing and may receive the two records in either
    // order.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(waitFor([&] { return m[i].group(gid)->version == 2 && m[i].group(gid)->name == winner; })) << i;
}

TEST(GroupChat, AMemberAwayCatchesUpWhenItComesBack)
{
    Mesh m({"An", "Bình", "Chi"});
    const QString gid = m[0].createGroup("G", {m.id(1), m.id(2)}).id;
    ASSERT_TRUE(waitFor([&] { return versionAt(m[2], gid) == 1; }));
    // Chi is away while the others talk and change the group.
    run(m[2].stop());
    m.n[2]->node.reset();
    ASSERT_TRUE(waitFor([&] { return !m[0].canContact(m.id(2)) && !m[1].canContact(m.id(2)); }, 15000));
    for (int i = 0; i < 50; ++i) (i % 2 ? m[0] : m[1]).sendGroupText(gid, QString("tin %1").arg(i));
    m[1].renameGroup(gid, "Đổi khi Chi vắng");
    // Directly as a rule; in the full suite the two have at times got none of each other's posts
    // directly, and then the next periodic sync (within 50 s) brings them.
    ASSERT_TRUE(waitFor([&] { return signedIds(m[0], gid).size() == 50 && signedIds(m[1], gid).size() == 50; }, 60000))
        << signedIds(m[0], gid).size() << " " << signedIds(m[1], gid).size();
    m.n[2]->start(m.port, true);
    // Announcements bring the channels back; each opens with a full sync.
    ASSERT_TRUE(waitFor([&] { return signedIds(m[2], gid) == signedIds(m[0], gid); }, 15000));
    EXPECT_EQ(versionAt(m[2], gid), 2);
    EXPECT_EQ(m[2].group(gid)->name, "Đổi khi Chi vắng");
    EXPECT_EQ(m[2].unread("g_" + gid), 50);
}

// A member killed before its own post reached its disk gets the post back from the others,
// as its own, so the newest posts are the same everywhere again.
TEST(GroupSync, AnOwnPostLostInACrashComesBackFromTheOthers)
{
    Mesh m({"An", "Bình"});
    const QString gid = m[0].createGroup("G", {m.id(1)}).id;
    ASSERT_TRUE(waitFor([&] { return versionAt(m[1], gid) == 1; }));
    const std::optional<ChatItem> sent = m[0].sendGroupText(gid, "trước khi máy tắt");
    ASSERT_TRUE(sent);
    const ChatItem post = *sent;
    ASSERT_TRUE(waitFor([&] { return signedIds(m[1], gid).contains(post.id); }));
    run(m[0].deleteLocally("g_" + gid, post.id)); // what the crash took
    ASSERT_FALSE(signedIds(m[0], gid).contains(post.id));
    const auto binh = m[0].peer(m.id(1));
    ASSERT_TRUE(binh && binh->connected());
    run(NodeTestAccess::groups(m[0])._syncGroupsWith(binh, binh->channel, true));
    ASSERT_TRUE(waitFor([&] { return signedIds(m[0], gid) == signedIds(m[1], gid); }, 5000));
    const ChatItem *back = m[0].store().findForUpdate("g_" + gid, post.id);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->out);
    EXPECT_EQ(back->author, m.id(0));
    EXPECT_EQ(back->text, "trước khi máy tắt");
    EXPECT_EQ(m[0].unread("g_" + gid), 0);
}

// Behind in three groups of 500 messages each: the sync on coming back brings all 1,500 at once,
// not the first 600 of them with the rest left for a later sync.
TEST(GroupSync, AMemberBehindInThreeFullGroupsCatchesUpInOneSync)
{
    Mesh m({"An", "Bình"});
    QStringList gids;
    for (const char *name : {"Một", "Hai", "Ba"}) gids << m[0].createGroup(name, {m.id(1)}).id;
    ASSERT_TRUE(waitFor([&] { return std::all_of(gids.begin(), gids.end(), [&](const QString &g) { return versionAt(m[1], g) == 1; }); }));
    run(m[1].stop());
    m.n[1]->node.reset();
    ASSERT_TRUE(waitFor([&] { return !m[0].canContact(m.id(1)); }, 15000));
    for (const QString &g : gids)
        for (int i = 0; i < GroupChat::kRecentMessages; ++i) m[0].sendGroupText(g, QString("tin %1").arg(i));
    m.n[1]->start(m.port, true);
    const auto caughtUp = [&] {
        return std::all_of(gids.begin(), gids.end(), [&](const QString &g) { return signedIds(m[1], g).size() == GroupChat::kRecentMessages; });
    };
    EXPECT_TRUE(waitFor(caughtUp, 30000)) << signedIds(m[1], gids[0]).size() << " " << signedIds(m[1], gids[1]).size() << " "
                                          << signedIds(m[1], gids[2]).size();
}

// A member that asks for what it lacks without counting the answer as asked for (an older
// copy) gets it within the budget it holds the node to, not all at once to be cut there.
TEST(GroupSync, AnAnswerToAMemberThatDidNotAskKeepsWithinItsBudget)
{
    WithMember w;
    Group second;
    ASSERT_TRUE(w.join(second, "Nhóm hai"));
    for (const QString &gid : {w.g.id, second.id})
        for (int i = 0; i < GroupChat::kRecentMessages; ++i) w.n.node->sendGroupText(gid, QString("tin %1").arg(i));
    while (w.x.receive(1000)) {} // the posts as they were made
    for (const QString &gid : {w.g.id, second.id}) w.x.send({{"t", "gsync"}, {"gid", gid.toStdString()}, {"have", Json::array()}});
    // The other end allows 600 at once and 10 a second after.
    QElapsedTimer t;
    t.start();
    int answered = 0, over = 0;
    while (t.elapsed() < 4000) {
        const auto m = w.x.receive(200);
        if (!m || (*m)["t"] != "gmsg") continue;
        ++answered;
        if (answered > 600 + 10 * t.elapsed() / 1000) ++over;
    }
    EXPECT_EQ(over, 0) << answered << " answers in 4 s";
    EXPECT_GT(answered, 0);
}

TEST(GroupSync, MessagesThatReachedOnlyOneMemberSpreadByDigest)
{
    Mesh m({"An", "Bình"});
    ASSERT_TRUE(waitFor([&] { return m[0].peer(m.id(1))->connected() && m[1].peer(m.id(0))->connected(); }));
    // Xuân reaches only An (over a channel of her own) and posts ten messages there.
    const Identity xuan = Identity::generate("Xuân");
    const QString gid = m[0].createGroup("G", {m.id(1), xuan.id()}).id;
    ASSERT_TRUE(waitFor([&] { return versionAt(m[1], gid) == 1; }));
    TestPeer x(m[0], false, xuan);
    for (int i = 0; i < 10; ++i) {
        x.send(gmsgOf(signBody(xuan, gmsgBody(gid, xuan.id(), QString("x%1").arg(i)), "palvero-gmsg-v1\n")));
        ASSERT_TRUE(x.receive());
    }
    ASSERT_EQ(signedIds(m[0], gid).size(), 10);
    EXPECT_EQ(signedIds(m[1], gid).size(), 0);
    // Bình's next periodic pass is a digest; the difference makes them trade lists.
    auto toAn = m[1].peer(m.id(0));
    toAn->nextGroupSync = 0;
    NodeTestAccess::groups(m[1])._syncGroupsDue();
    ASSERT_TRUE(waitFor([&] { return signedIds(m[1], gid) == signedIds(m[0], gid); }));
    EXPECT_TRUE(m[0].peer(m.id(1))->knowsDigest);
    EXPECT_EQ(m[1].store().findForUpdate("g_" + gid, signedIds(m[0], gid).first())->author, xuan.id());
}

TEST(GroupSync, DigestsAnswerOnlyWhatDiffers)
{
    WithMember w;
    const QString gid = w.g.id;
    const Group stored = *w.n.node->group(gid);
    // In step: no reply at all.
    w.x.send(NodeTestAccess::groups(*w.n.node)._groupDigest(stored).toJson());
    EXPECT_TRUE(nothingBeforePong(w.x));
    // A lower version gets the stored one; a higher version is asked for.
    Json digest = NodeTestAccess::groups(*w.n.node)._groupDigest(stored).toJson();
    digest["v"] = 0;
    w.x.send(digest);
    auto reply = w.x.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["t"], "ginfo");
    EXPECT_TRUE(nothingBeforePong(w.x));
    digest["v"] = 7;
    w.x.send(digest);
    reply = w.x.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json {{"t", "ginfo-req"}, {"gid", gid.toStdString()}}));
    // Different ids: the node's list, asking for the member's.
    const QString posted = w.post("một");
    digest = NodeTestAccess::groups(*w.n.node)._groupDigest(stored).toJson();
    digest["h"] = "0000000000000000";
    w.x.send(digest);
    reply = w.x.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["t"], "gsync");
    EXPECT_EQ((*reply)["req"], true);
    EXPECT_EQ((*reply)["have"], (Json::array({posted.toStdString()})));
    // A list without that id gets the message, then (asked to) the node's own list.
    w.x.send({{"t", "gsync"}, {"gid", gid.toStdString()}, {"have", Json::array()}, {"req", true}});
    reply = w.x.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["t"], "gmsg");
    reply = w.x.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["t"], "gsync");
    EXPECT_FALSE(reply->contains("req"));
    // An unknown group is asked about.
    const QString other = uuid();
    w.x.send({{"t", "gsyncd"}, {"gid", other.toStdString()}, {"v", 1}, {"n", 0}, {"h", "x"}});
    reply = w.x.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json {{"t", "ginfo-req"}, {"gid", other.toStdString()}}));
}

TEST(GroupSync, OnlyTheNewest500SignedMessagesCount)
{
    WithMember w;
    const QString conv = "g_" + w.g.id;
    // 501 signed messages and a notice; only the last 500 signed ones are listed and digested.
    QStringList ids;
    for (int i = 0; i < 501; ++i) {
        const GroupMessage gm = GroupMessage::create(w.x.identity, w.g.id, uuid(), QString("m%1").arg(i));
        ChatItem item;
        item.id = gm.id;
        item.peer = conv;
        item.ts = gm.ts;
        item.text = gm.text;
        item.status = MessageStatus::delivered;
        item.author = gm.author;
        item.env = gm.env;
        NodeTestAccess::inside(*w.n.node).addItem(item);
        ids << gm.id;
    }
    const Group g = *w.n.node->group(w.g.id);
    const QList<ChatItem> recent = NodeTestAccess::groups(*w.n.node)._recentGroupMessages(g);
    ASSERT_EQ(recent.size(), 500);
    EXPECT_EQ(recent.front().id, ids[1]);
    EXPECT_EQ(recent.back().id, ids[500]);
    const Json d = NodeTestAccess::groups(*w.n.node)._groupDigest(g).toJson();
    QStringList sorted = ids.mid(1);
    sorted.sort();
    EXPECT_EQ(d["n"], 500);
    EXPECT_EQ(toQString(d["h"]), QString::fromLatin1(crypto::sha256(sorted.join("").toUtf8()).toHex().left(16)));
}

TEST(GroupSync, ScheduleDelaysAndFallingBackToFullSync)
{
    struct Case {
        int peers;
        double r;
        qint64 delay;
    };
    const std::vector<Case> cases {{1, 0.5, 31500}, {1, 0.0, 18900}, {20, 0.5, 60000}, {179, 0.5, 298500},
                                   {180, 0.5, 300000}, {1000, 0.999999, 420000}, {0, 0.5, 30000}};
    NodeBox n {"N", privateDiscoveryPort(), false};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peers);
        NodeTestAccess::groups(*n.node).setRandomSource([r = c.r] { return r; });
        EXPECT_EQ(NodeTestAccess::groups(*n.node)._groupSyncDelay(c.peers), c.delay);
    }

    WithMember w;
    ManualClock at(clock::nowMs());
    GroupChat &groups = NodeTestAccess::groups(*w.n.node);
    auto p = w.n.node->peer(w.x.id());
    // The first due time after connecting only schedules.
    groups._syncGroupsDue();
    ASSERT_TRUE(p->nextGroupSync);
    EXPECT_TRUE(nothingBeforePong(w.x));
    // Then a digest; a member that never answers one gets full syncs from then on.
    at.set(at.now + 301000);
    groups._syncGroupsDue();
    auto m = w.x.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["t"], "gsyncd");
    EXPECT_TRUE(nothingBeforePong(w.x));
    at.set(at.now + 301000);
    groups._syncGroupsDue();
    m = w.x.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["t"], "ginfo");
    m = w.x.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["t"], "gsync");
    // Once it sends a digest of its own, digests it is.
    w.x.send(groups._groupDigest(*w.n.node->group(w.g.id)).toJson());
    EXPECT_TRUE(nothingBeforePong(w.x));
    at.set(at.now + 301000);
    groups._syncGroupsDue();
    m = w.x.receive();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["t"], "gsyncd");
}

TEST(GroupReceive, ForgedAndMalformedRecordsGetNoReply)
{
    WithMember w;
    const QString gid = w.g.id;
    const Identity other = Identity::generate("Khác");
    Json body = Json::parse(w.g.env.body.toStdString());
    const auto groupWith = [&](const std::function<void(Json &)> &edit) {
        Json b = body;
        b["version"] = 2;
        edit(b);
        return Json {{"t", "ginfo"}, {"env", signBody(w.x.identity, b, "palvero-group-v1\n").toJson()}};
    };
    const auto messageWith = [&](const std::function<void(Json &)> &edit) {
        Json b = gmsgBody(gid, w.x.id(), "x");
        edit(b);
        return gmsgOf(signBody(w.x.identity, b, "palvero-gmsg-v1\n"));
    };
    struct Case {
        const char *label;
        Json message;
    };
    Json changedBody = groupWith([](Json &b) { b["name"] = "Doi"; });
    changedBody["env"]["body"] = std::string(changedBody["env"]["body"]).replace(std::string(changedBody["env"]["body"]).find("Doi"), 3, "Dox");
    Json otherKey = groupWith([](Json &b) { b["name"] = "Doi"; });
    otherKey["env"]["pub"] = base64Encode(other.publicKey()).toStdString();
    Json members513 = Json::array();
    for (int i = 0; i < 513; ++i) members513.push_back(Json {{"id", QString("%1").arg(i, 40, 10, QChar('0')).toStdString()}});
    const std::vector<Case> cases {
        {"group body changed after signing", changedBody},
        {"group signed by another key than by", otherKey},
        {"version beyond the window", groupWith([](Json &b) { b["version"] = 18; })},
        {"513 members", groupWith([&](Json &b) { b["members"] = members513; })},
        {"env not an object", Json {{"t", "ginfo"}, {"env", "x"}}},
        {"upper-case hash", messageWith([](Json &b) { b["file"] = Json {{"name", "a"}, {"size", 1}, {"sha256", std::string(64, 'A')}}; })},
        {"negative size", messageWith([](Json &b) { b["file"] = Json {{"name", "a"}, {"size", -1}, {"sha256", std::string(64, 'a')}}; })},
        {"message text changed", [&] {
             Json m = messageWith([](Json &) {});
             m["env"]["body"] = std::string(m["env"]["body"]).replace(std::string(m["env"]["body"]).find("\"text\":\"x\""), 10, "\"text\":\"y\"");
             return m;
         }()},
        {"message by a non-member", gmsgOf(signBody(other, gmsgBody(gid, other.id(), "x"), "palvero-gmsg-v1\n"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        w.x.send(c.message);
        EXPECT_TRUE(nothingBeforePong(w.x));
    }
    EXPECT_EQ(w.n.node->group(gid)->version, 1);
    EXPECT_EQ(w.n.node->group(gid)->name, "Nhóm X");
    EXPECT_TRUE(NodeTestAccess::groups(*w.n.node)._recentGroupMessages(*w.n.node->group(gid)).isEmpty());

    // A receipt counts only from a member.
    const auto sent = w.n.node->sendGroupText(gid, "của N");
    ASSERT_TRUE(sent);
    ASSERT_TRUE(w.x.receive()); // the gmsg
    TestPeer stranger(*w.n.node);
    stranger.send({{"t", "gack"}, {"gid", gid.toStdString()}, {"id", sent->id.toStdString()}});
    EXPECT_TRUE(nothingBeforePong(stranger));
    EXPECT_NE(w.n.node->store().findForUpdate("g_" + gid, sent->id)->status, MessageStatus::delivered);
    w.x.send({{"t", "gack"}, {"gid", gid.toStdString()}, {"id", sent->id.toStdString()}});
    EXPECT_TRUE(waitFor([&] { return w.n.node->store().findForUpdate("g_" + gid, sent->id)->status == MessageStatus::delivered; }));
}

TEST(GroupReceive, DuplicatesRecallsAndMessagesForUnknownGroups)
{
    WithMember w;
    const QString conv = "g_" + w.g.id;
    const Json body = gmsgBody(w.g.id, w.x.id(), "một lần");
    const Json once = gmsgOf(signBody(w.x.identity, body, "palvero-gmsg-v1\n"));
    w.x.send(once);
    ASSERT_TRUE(w.x.receive());
    w.x.send(once); // still acknowledged, adds nothing
    const auto again = w.x.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["t"], "gack");
    EXPECT_EQ(w.n.node->messages(conv).size(), 2); // the notice and the text
    EXPECT_EQ(w.n.node->unread(conv), 1);

    // A recall by somebody else than the author leaves the message alone.
    const QString own = w.n.node->sendGroupText(w.g.id, "của N")->id;
    ASSERT_TRUE(w.x.receive());
    Json recall = gmsgBody(w.g.id, w.x.id(), "");
    recall["recall"] = own.toStdString();
    w.x.send(gmsgOf(signBody(w.x.identity, recall, "palvero-gmsg-v1\n")));
    ASSERT_TRUE(w.x.receive());
    EXPECT_FALSE(w.n.node->store().findForUpdate(conv, own)->recalled);
    const ChatItem *notice = w.n.node->store().findForUpdate(conv, toQString(recall["id"]));
    ASSERT_TRUE(notice);
    EXPECT_TRUE(notice->system);

    // A recall that comes before its message leaves a placeholder for it.
    const Json later = gmsgBody(w.g.id, w.x.id(), "đến sau");
    Json early = gmsgBody(w.g.id, w.x.id(), "");
    early["recall"] = later["id"];
    w.x.send(gmsgOf(signBody(w.x.identity, early, "palvero-gmsg-v1\n")));
    ASSERT_TRUE(w.x.receive());
    w.x.send(gmsgOf(signBody(w.x.identity, later, "palvero-gmsg-v1\n")));
    ASSERT_TRUE(w.x.receive());
    const ChatItem *placeholder = w.n.node->store().findForUpdate(conv, toQString(later["id"]));
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->recalled);
    EXPECT_FALSE(placeholder->text);

    // A message for a group the node does not know: asked about, not kept, not acknowledged.
    const QString unknown = uuid();
    w.x.send(gmsgOf(signBody(w.x.identity, gmsgBody(unknown, w.x.id(), "?"), "palvero-gmsg-v1\n")));
    const auto ask = w.x.receive();
    ASSERT_TRUE(ask);
    EXPECT_EQ(*ask, (Json {{"t", "ginfo-req"}, {"gid", unknown.toStdString()}}));
    EXPECT_TRUE(nothingBeforePong(w.x));
    EXPECT_FALSE(w.n.node->store().chats.find("g_" + unknown));
}

TEST(GroupReceive, ARecallFromSomebodyElseNeverHidesAMessageThatComesLater)
{
    NodeBox n {"N", privateDiscoveryPort(), false};
    TestPeer x(*n.node), y(*n.node);
    n.node->addContact(x.id(), "X");
    MemberMap members;
    members.insert(x.id(), "X");
    members.insert(y.id(), "Y");
    members.insert(n.id(), "N");
    const Group g = Group::create(x.identity, uuid(), "Ba người", x.id(), members, 1);
    x.send(ginfoOf(g));
    ASSERT_TRUE(x.receive()); // its list
    const Json text = gmsgBody(g.id, y.id(), "vẫn hiện");
    Json foreign = gmsgBody(g.id, x.id(), "");
    foreign["recall"] = text["id"];
    x.send(gmsgOf(signBody(x.identity, foreign, "palvero-gmsg-v1\n")));
    ASSERT_TRUE(x.receive());
    y.send(gmsgOf(signBody(y.identity, text, "palvero-gmsg-v1\n")));
    const auto ack = y.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["t"], "gack");
    const ChatItem *item = n.node->store().findForUpdate("g_" + g.id, toQString(text["id"]));
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->recalled);
    EXPECT_EQ(item->text, "vẫn hiện");
}

TEST(GroupReceive, FiveHundredGroupsAtMostButKnownOnesStillChange)
{
    WithMember w;
    MemberMap members;
    members.insert(w.x.id(), "X");
    members.insert(w.n.id(), "N");
    for (int i = 1; i < 500; ++i) NodeTestAccess::groups(*w.n.node)._applyGroup(Group::create(w.x.identity, uuid(), "g", w.x.id(), members, 1), std::nullopt);
    ASSERT_EQ(w.n.node->groups().size(), 500);
    const Group extra = Group::create(w.x.identity, uuid(), "thừa", w.x.id(), members, 1);
    w.x.send(ginfoOf(extra));
    EXPECT_TRUE(nothingBeforePong(w.x));
    EXPECT_FALSE(w.n.node->group(extra.id));
    const Group renamed = Group::create(w.x.identity, w.g.id, "Tên mới", w.x.id(), members, 2);
    w.x.send(ginfoOf(renamed));
    EXPECT_TRUE(waitFor([&] { return w.n.node->group(w.g.id)->name == "Tên mới"; }));
}

TEST(GroupReceive, AMemberRemovedWhileAwayLearnsItWhenItOffersItsOldVersion)
{
    NodeBox n {"N", privateDiscoveryPort(), false};
    TestPeer x(*n.node);
    const Group g = n.node->createGroup("G", {x.id()});
    auto first = x.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["t"], "ginfo");
    n.node->removeGroupMember(g.id, x.id());
    ASSERT_TRUE(x.receive()); // missed, as far as the member knows
    // Offers version 1 while the node stores version 2. The node answers with its newer record
    // although that record no longer lists the member; otherwise the member would go on believing
    // it belongs to the group.
    x.send(ginfoOf(g));
    const auto answer = x.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["t"], "ginfo");
    // Verified from the envelope, so the member learns of its removal from a signed record and
    // need not take the node's word for it.
    const auto told = Group::verify(Envelope::fromJson((*answer)["env"]));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->version, 2);
    EXPECT_FALSE(told->hasMember(x.id()));
}

TEST(GroupSync, MessagesOfFormerMembersAreNotOffered)
{
    WithMember w;
    const Identity y = Identity::generate("Y");
    MemberMap three;
    three.insert(w.x.id(), "X");
    three.insert(w.n.id(), "N");
    three.insert(y.id(), "Y");
    w.x.send(ginfoOf(Group::create(w.x.identity, w.g.id, w.g.name, w.x.id(), three, 2)));
    ASSERT_TRUE(w.x.receive());
    w.post("của X");
    w.x.send(gmsgOf(signBody(y, gmsgBody(w.g.id, y.id(), "của Y"), "palvero-gmsg-v1\n")));
    ASSERT_TRUE(w.x.receive());
    ASSERT_EQ(NodeTestAccess::groups(*w.n.node)._recentGroupMessages(*w.n.node->group(w.g.id)).size(), 2);
    MemberMap two;
    two.insert(w.x.id(), "X");
    two.insert(w.n.id(), "N");
    w.x.send(ginfoOf(Group::create(w.x.identity, w.g.id, w.g.name, w.x.id(), two, 3)));
    ASSERT_TRUE(waitFor([&] { return w.n.node->group(w.g.id)->version == 3; }));
    // Y's message stays readable but is no longer listed or digested: a newcomer would refuse it.
    EXPECT_EQ(w.n.node->messages("g_" + w.g.id).size(), 5); // three notices and two messages
    const auto recent = NodeTestAccess::groups(*w.n.node)._recentGroupMessages(*w.n.node->group(w.g.id));
    ASSERT_EQ(recent.size(), 1);
    EXPECT_EQ(recent[0].author, w.x.id());
}

TEST(GroupReach, AStrangersGroupIsKeptQuietAndDoesNotMakeItKnown)
{
    NodeBox n {"N", privateDiscoveryPort(), false};
    AppSettings s = n.node->settings();
    s.reachPolicy = ReachRule::contacts;
    run(n.node->applySettings(s));
    TestPeer x(*n.node, true); // through the bridge: the reach rule applies
    int incoming = 0;
    QObject::connect(n.node.get(), &ChatNode::incoming, [&](const ChatItem &) { ++incoming; });
    MemberMap members;
    members.insert(x.id(), "X");
    members.insert(n.id(), "N");
    const Group g = Group::create(x.identity, uuid(), "Lạ", x.id(), members, 1);
    x.send(ginfoOf(g));
    // It waits as a request: no group of the user's, no notice.
    ASSERT_TRUE(waitFor([&] { return NodeTestAccess::groups(*n.node).isRequest(g.id); }));
    EXPECT_FALSE(n.node->group(g.id));
    EXPECT_FALSE(n.node->isKnown(x.id()));
    x.send(gmsgOf(signBody(x.identity, gmsgBody(g.id, x.id(), "mua hàng không?"), "palvero-gmsg-v1\n")));
    ASSERT_TRUE(waitFor([&] { return n.node->messages("g_" + g.id).size() == 1; }));
    EXPECT_EQ(n.node->unread("g_" + g.id), 0);
    EXPECT_EQ(incoming, 0);
    // Taken up by the user, it is a group, and still the stranger's posts do not count.
    ASSERT_TRUE(NodeTestAccess::groups(*n.node).acceptRequest(g.id));
    EXPECT_TRUE(n.node->group(g.id));
    EXPECT_FALSE(n.node->isKnown(x.id()));
    x.send(gmsgOf(signBody(x.identity, gmsgBody(g.id, x.id(), "còn đó không?"), "palvero-gmsg-v1\n")));
    ASSERT_TRUE(waitFor([&] { return n.node->messages("g_" + g.id).size() == 3; }));
    EXPECT_EQ(n.node->unread("g_" + g.id), 0);
    EXPECT_EQ(incoming, 0);
    // A group the user made does make its members known.
    n.node->createGroup("Của tôi", {x.id()});
    EXPECT_TRUE(n.node->isKnown(x.id()));
}

TEST(GroupReach, AVersionSignedByAContactMakesAStrangersRequestAGroup)
{
    NodeBox n {"N", privateDiscoveryPort(), false};
    TestPeer stranger(*n.node), colleague(*n.node, false, Identity::generate("Cường"));
    n.node->addContact(colleague.id(), "Cường");
    MemberMap members;
    members.insert(stranger.id(), "S");
    members.insert(colleague.id(), "Cường");
    members.insert(n.id(), "N");
    const Group g = Group::create(stranger.identity, uuid(), "Lạ", stranger.id(), members, 1);
    stranger.send(ginfoOf(g));
    ASSERT_TRUE(waitFor([&] { return NodeTestAccess::groups(*n.node).isRequest(g.id); }));
    // The stranger renames it: still a request, still quiet.
    stranger.send(ginfoOf(Group::create(stranger.identity, g.id, "Vẫn lạ", stranger.id(), members, 2)));
    ASSERT_TRUE(waitFor([&] { return NodeTestAccess::groups(*n.node).request(g.id)->version == 2; }));
    EXPECT_TRUE(n.node->messages("g_" + g.id).isEmpty());
    // The colleague renames it: the user's group now, with the notices of both steps.
    colleague.send(ginfoOf(Group::create(colleague.identity, g.id, "Phòng mình", stranger.id(), members, 3)));
    ASSERT_TRUE(waitFor([&] { return n.node->group(g.id).has_value(); }));
    EXPECT_FALSE(NodeTestAccess::groups(*n.node).isRequest(g.id));
    EXPECT_EQ(notices(*n.node, g.id),
              (QStringList {"S đã thêm bạn vào nhóm \"Vẫn lạ\"", "Cường đã đổi tên nhóm thành \"Phòng mình\""}));
}

namespace {
struct FileGroup {
    Mesh m {{"An", "Bình", "Chi", "Dũng"}};
    QString gid;
    QByteArray bytes = QByteArray(300 * 1024 + 7, 'q');
    ChatItem sent;
    FileGroup()
    {
        for (int i = 0; i < bytes.size(); i += 997) bytes[i] = char(i);
        gid = m[0].createGroup("Tài liệu", {m.id(1), m.id(2), m.id(3)}).id;
        EXPECT_TRUE(waitFor([&] { return versionAt(m[1], gid) == 1 && versionAt(m[2], gid) == 1 && versionAt(m[3], gid) == 1; }));
        const QString src = writeFile(QDir(m.n[0]->dir.path()).filePath("src/báo cáo.pdf"), bytes);
        sent = *run(m[0].sendGroupFile(gid, src));
        for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(waitFor([&] { return stateIs(m[i], conv(), sent.id, FileState::offered); }));
    }
    QString conv() const { return "g_" + gid; }
    bool download(size_t i)
    {
        run(m[i].downloadGroupFile(gid, sent.id));
        // A failed attempt moves on to the next holder; the list goes only when all are tried.
        waitFor([&] {
            return stateIs(m[i], conv(), sent.id, FileState::done)
                || (stateIs(m[i], conv(), sent.id, FileState::failed) && !NodeTestAccess::groups(m[i]).hasHolders(sent.id));
        }, 15000);
        return stateIs(m[i], conv(), sent.id, FileState::done);
    }
};
} // namespace

TEST(GroupFiles, FetchedFromTheAuthorThenFromAnotherHolderWhenItIsAway)
{
    FileGroup f;
    const FileInfo *own = fileOf(f.m[0], f.conv(), f.sent.id);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->state, FileState::done);
    EXPECT_EQ(own->sha, QString::fromLatin1(crypto::sha256(f.bytes).toHex()));
    ASSERT_TRUE(f.download(1));
    EXPECT_EQ(readFile(*fileOf(f.m[1], f.conv(), f.sent.id)->path), f.bytes);
    EXPECT_FALSE(NodeTestAccess::groups(f.m[1]).hasHolders(f.sent.id));
    // The author goes away: Bình's verified copy serves Chi.
    run(f.m[0].stop());
    f.m.n[0]->node.reset();
    ASSERT_TRUE(waitFor([&] { return !f.m[2].canContact(f.m.id(0)); }, 15000));
    ASSERT_TRUE(f.download(2));
    EXPECT_EQ(readFile(*fileOf(f.m[2], f.conv(), f.sent.id)->path), f.bytes);
}

TEST(GroupFiles, ACopyThatDiffersFromTheAuthorsHashIsSkipped)
{
    FileGroup f;
    // Both copies must be fetched while An is still there; after that Bình and Dũng are the two
    // remaining holders.
    ASSERT_TRUE(f.download(1));
    ASSERT_TRUE(f.download(3));
    run(f.m[0].stop());
    f.m.n[0]->node.reset();
    ASSERT_TRUE(waitFor([&] { return !f.m[2].canContact(f.m.id(0)); }, 15000));
    // With channels to both, Chi asks them in member order: the first one's copy changes on
    // disk (same size), the other's is intact.
    ASSERT_TRUE(waitFor([&] { return f.m[2].peer(f.m.id(1))->connected() && f.m[2].peer(f.m.id(3))->connected(); }, 10000));
    const size_t first = f.m.id(1) < f.m.id(3) ? 1 : 3;
    QByteArray tampered = f.bytes;
    // Offset 5 is not a multiple of 997, so the original byte there is 'q' and this really changes
    // the content. With the size unchanged, only the hash can tell the copies apart.
    tampered[5] = 'X';
    writeFile(*fileOf(f.m[first], f.conv(), f.sent.id)->path, tampered);
    ASSERT_TRUE(f.download(2));
    EXPECT_EQ(readFile(*fileOf(f.m[2], f.conv(), f.sent.id)->path), f.bytes);
}

TEST(GroupFiles, EveryHolderTriedEndsInFailedWithTheListGone)
{
    FileGroup f;
    run(f.m[0].stop());
    f.m.n[0]->node.reset();
    ASSERT_TRUE(waitFor([&] { return !f.m[2].canContact(f.m.id(0)); }, 15000));
    // Nobody else has it: each member answers "gfile-miss".
    EXPECT_FALSE(f.download(2));
    EXPECT_TRUE(stateIs(f.m[2], f.conv(), f.sent.id, FileState::failed));
    EXPECT_FALSE(NodeTestAccess::groups(f.m[2]).hasHolders(f.sent.id));
}

TEST(GroupFiles, HolderServesOnlyMembersAndWholeCopies)
{
    WithMember w;
    const QByteArray bytes(200000, 'z');
    const QString path = writeFile(QDir(w.n.dir.path()).filePath("src/a.bin"), bytes);
    const ChatItem item = *run(w.n.node->sendGroupFile(w.g.id, path));
    ASSERT_TRUE(w.x.receive()); // the gmsg
    // Returns just the first reply. After a "file-start" the caller must also read the "file-end",
    // or it would be taken for the answer to the next request.
    const auto get = [&](const QString &fid, const Json &from) {
        w.x.send({{"t", "gfile-get"}, {"gid", w.g.id.toStdString()}, {"fid", fid.toStdString()}, {"from", from}});
        return w.x.receive();
    };
    // Offsets at or past the end, and negative ones, start again at 0.
    for (const Json &from : {Json(200000), Json(-5), Json("x")}) {
        const auto start = get(item.id, from);
        ASSERT_TRUE(start);
        EXPECT_EQ(*start, (Json {{"t", "file-start"}, {"fid", item.id.toStdString()}, {"from", 0}}));
        const auto end = w.x.receive();
        ASSERT_TRUE(end);
        EXPECT_EQ((*end)["t"], "file-end");
        // The hash covers the whole file, whichever offset was asked for, so a receiver that
        // resumes has to check the earlier part together with the new one.
        EXPECT_EQ((*end)["sha256"], QString::fromLatin1(crypto::sha256(bytes).toHex()).toStdString());
    }
    const auto resumed = get(item.id, 150000);
    ASSERT_TRUE(resumed);
    // An offset inside the 200000 bytes is kept, leaving 50000 to send.
    EXPECT_EQ((*resumed)["from"], 150000);
    ASSERT_TRUE(w.x.receive());
    // What it cannot serve: "gfile-miss".
    const auto miss = get(uuid(), 0);
    ASSERT_TRUE(miss);
    EXPECT_EQ((*miss)["t"], "gfile-miss");
    // The file on disk no longer has the size that was signed, so it is not offered as a whole
    // copy.
    QFile::resize(path, 100);
    const auto shrunk = get(item.id, 0);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ((*shrunk)["t"], "gfile-miss");
    // A malformed id gets nothing at all.
    w.x.send({{"t", "gfile-get"}, {"gid", w.g.id.toStdString()}, {"fid", "x"}, {"from", 0}});
    EXPECT_TRUE(nothingBeforePong(w.x));
    // Somebody outside the group is refused.
    QFile::resize(path, bytes.size());
    QFile restore(path);
    ASSERT_TRUE(restore.open(QIODevice::WriteOnly));
    // Growing the file again would only pad it, so the full content is written back. The refusal
    // of the outsider is then due to not being a member and not to a damaged file.
    restore.write(bytes);
    restore.close();
    TestPeer outsider(*w.n.node);
    outsider.send({{"t", "gfile-get"}, {"gid", w.g.id.toStdString()}, {"fid", item.id.toStdString()}, {"from", 0}});
    const auto refused = outsider.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["t"], "gfile-miss");
}

TEST(GroupFiles, OnlyTheAuthorsSignedHashIsAccepted)
{
    WithMember w;
    const QByteArray good(100000, 'g'), bad(100000, 'b');
    Json body = gmsgBody(w.g.id, w.x.id(), "");
    body["file"] = Json {{"name", "../../bảng lương.xlsx"}, {"size", good.size()}, {"sha256", crypto::sha256(good).toHex().toStdString()}};
    const QString fid = toQString(body["id"]);
    w.x.send(gmsgOf(signBody(w.x.identity, body, "palvero-gmsg-v1\n")));
    ASSERT_TRUE(w.x.receive()); // gack
    const QString conv = "g_" + w.g.id;
    ASSERT_TRUE(stateIs(*w.n.node, conv, fid, FileState::offered));
    EXPECT_EQ(fileOf(*w.n.node, conv, fid)->name, "bảng lương.xlsx");
    // Serves a copy of its own with a "file-end" that matches that copy.
    const auto serve = [&](const QByteArray &bytes) {
        run(w.n.node->downloadGroupFile(w.g.id, fid));
        run(w.n.node->downloadGroupFile(w.g.id, fid));
        auto get = w.x.receive();
        while (get && (*get)["t"] == "file-done") get = w.x.receive(); // the verdict on the last copy
        ASSERT_TRUE(get);
        EXPECT_EQ((*get)["t"], "gfile-get");
        EXPECT_EQ((*get)["fid"], fid.toStdString());
        EXPECT_TRUE(nothingBeforePong(w.x));
        w.x.send({{"t", "file-start"}, {"fid", fid.toStdString()}, {"from", 0}});
        run(w.x.ours->_send(SecureChannel::kindChunk, fid.toLatin1() + bytes));
        w.x.send({{"t", "file-end"}, {"fid", fid.toStdString()}, {"sha256", crypto::sha256(bytes).toHex().toStdString()}});
        ASSERT_TRUE(waitFor([&] {
            return stateIs(*w.n.node, conv, fid, FileState::done)
                || (stateIs(*w.n.node, conv, fid, FileState::failed) && !NodeTestAccess::groups(*w.n.node).hasHolders(fid));
        }));
    };
    serve(bad);
    EXPECT_TRUE(stateIs(*w.n.node, conv, fid, FileState::failed));
    EXPECT_FALSE(fileOf(*w.n.node, conv, fid)->path);
    // A second click while the first run is asking does not ask twice.
    ASSERT_TRUE(stateIs(*w.n.node, conv, fid, FileState::failed));
    serve(good); // "Thử lại" builds the list again
    ASSERT_TRUE(stateIs(*w.n.node, conv, fid, FileState::done));
    EXPECT_EQ(readFile(*fileOf(*w.n.node, conv, fid)->path), good);
    EXPECT_EQ(QFileInfo(*fileOf(*w.n.node, conv, fid)->path).fileName(), "bảng lương.xlsx");
}

TEST(GroupChat, DeletingAConversationDropsOnlyAGroupTheUserIsNoLongerIn)
{
    WithMember w;
    w.post("tin cũ");
    const QString stays = w.g.id;
    // A second group, from which the member then removes the node.
    Group other;
    ASSERT_TRUE(w.join(other, "Tạm"));
    MemberMap without;
    without.insert(w.x.id(), "X");
    w.x.send(ginfoOf(Group::create(w.x.identity, other.id, "Tạm", w.x.id(), without, 2)));
    ASSERT_TRUE(waitFor([&] { return !w.n.node->isActiveGroup(*w.n.node->group(other.id)); }));
    EXPECT_EQ(notices(*w.n.node, other.id).last(), "X đã mời bạn ra khỏi nhóm");

    run(w.n.node->deleteConversation("g_" + stays));
    run(w.n.node->deleteConversation("g_" + other.id));
    ASSERT_TRUE(w.n.node->group(stays));
    EXPECT_TRUE(w.n.node->messages("g_" + stays).isEmpty());
    EXPECT_FALSE(w.n.node->group(other.id));
    // And it stays gone after a restart, also when a member still on the version that listed
    // the user offers it again, by "ginfo" or by a sync that asks about it.
    w.n.restart();
    EXPECT_TRUE(w.n.node->group(stays));
    EXPECT_FALSE(w.n.node->group(other.id));
    test::TestPeer old(*w.n.node);
    old.send(ginfoOf(other));
    old.send({{"t", "gsyncd"}, {"gid", other.id.toStdString()}, {"v", 1}, {"h", "x"}, {"n", 1}});
    old.send({{"t", "gsync"}, {"gid", other.id.toStdString()}, {"have", Json::array()}});
    EXPECT_FALSE(old.receive(300)); // not even a question about it
    EXPECT_FALSE(w.n.node->group(other.id));
    EXPECT_FALSE(w.n.node->messages("g_" + other.id).size() > 0);
    // A member who really adds the user again makes a newer version: that one brings it back.
    test::TestPeer x(*w.n.node, false, w.x.identity); // the restart closed the first channel
    x.send(ginfoOf(Group::create(w.x.identity, other.id, "Tạm", w.x.id(), other.members, 3)));
    ASSERT_TRUE(waitFor([&] { return w.n.node->group(other.id).has_value(); }));
    EXPECT_EQ(notices(*w.n.node, other.id).last(), "X đã thêm bạn vào nhóm \"Tạm\"");
}
