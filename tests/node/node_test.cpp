#include "node_fixture.h"
#include "node_test_access.h"

#include <QDir>
#include <QTcpServer>

using namespace palvero;
using namespace palvero::test;

namespace {

ChatItem *itemIn(ChatNode &n, const QString &conv, const QString &id) { return n.store().findForUpdate(conv, id); }

TEST(Node, TwoNodesFindEachOtherAndExchangeTexts)
{
    const quint16 port = privateDiscoveryPort();
    NodeBox a("An", port), b("Bình", port);
    // Waits for a non-zero port as well as an entry, since a peer can be in the table before
    // anybody knows where it listens.
    ASSERT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->port; }, 5000));
    int incoming = 0;
    QObject::connect(b.node.get(), &ChatNode::incoming, [&](const ChatItem &) { ++incoming; });
    const ChatItem sent = run(a.node->sendText(b.id(), "xin chào"));
    EXPECT_NE(sent.status, MessageStatus::pending);
    ASSERT_TRUE(waitFor([&] { auto *i = itemIn(*a.node, b.id(), sent.id); return i && i->status == MessageStatus::delivered; }));
    ASSERT_EQ(b.node->messages(a.id()).size(), 1);
    EXPECT_EQ(b.node->messages(a.id())[0].text, QString("xin chào"));
    EXPECT_EQ(b.node->unread(a.id()), 1);
    EXPECT_EQ(incoming, 1);
    EXPECT_EQ(b.node->peer(a.id())->contact->name, "An"); // verified by the handshake
    // And back.
    const ChatItem reply = run(b.node->sendText(a.id(), "chào anh"));
    ASSERT_TRUE(waitFor([&] { auto *i = itemIn(*b.node, a.id(), reply.id); return i && i->status == MessageStatus::delivered; }));
    EXPECT_EQ(a.node->messages(b.id()).size(), 2);
}

TEST(Node, SimultaneousConnectionsSettleOnTheSmallerIdsChannel)
{
    const quint16 port = privateDiscoveryPort();
    NodeBox a("A", port), b("B", port);
    ASSERT_TRUE(waitFor([&] {
        auto pa = a.node->peer(b.id()), pb = b.node->peer(a.id());
        return pa && pa->port && pb && pb->port;
    }, 5000));
    auto ca = NodeTestAccess::inside(*a.node).ensureConnected(b.id());
    auto cb = NodeTestAccess::inside(*b.node).ensureConnected(a.id());
    run(std::move(ca));
    run(std::move(cb));
    waitFor([] { return false; }, 300);
    auto pa = a.node->peer(b.id()), pb = b.node->peer(a.id());
    ASSERT_TRUE(pa->connected() && pb->connected());
    const bool aSmaller = a.id() < b.id();
    EXPECT_EQ(pa->channel->outgoing(), aSmaller);
    EXPECT_EQ(pb->channel->outgoing(), !aSmaller);
    EXPECT_EQ(pa->channel->sendKey(), pb->channel->receiveKey()); // the same channel on both sides
}

TEST(Node, OutboxDeliversInOrderOnceThePeerIsBack)
{
    const quint16 port = privateDiscoveryPort();
    NodeBox a("A", port);
    const Identity bId = Identity::generate("B");
    {
        // B is known but down.
        NodeBox b("B", port, true, bId);
        ASSERT_TRUE(waitFor([&] { return a.node->peer(bId.id()) && a.node->peer(bId.id())->port; }, 5000));
        run(NodeTestAccess::inside(*a.node).ensureConnected(bId.id()));
    }
    ASSERT_TRUE(waitFor([&] { return !a.node->peer(bId.id())->connected(); }, 5000));
    QStringList ids;
    for (int i = 0; i < 3; ++i) ids << run(a.node->sendText(bId.id(), QString("tin %1").arg(i))).id;
    for (const QString &id : ids) {
        ASSERT_TRUE(itemIn(*a.node, bId.id(), id));
        EXPECT_EQ(itemIn(*a.node, bId.id(), id)->status, MessageStatus::pending);
    }
    NodeBox b("B", port, true, bId);
    ASSERT_TRUE(waitFor([&] {
        for (const QString &id : ids)
            if (itemIn(*a.node, bId.id(), id)->status != MessageStatus::delivered) return false;
        return true;
    }, 15000));
    const auto got = b.node->messages(a.id());
    ASSERT_EQ(got.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].text, QString("tin %1").arg(i));
}

TEST(Node, RecallRemovesTheTextFromThePeersDisk)
{
    const quint16 port = privateDiscoveryPort();
    NodeBox a("A", port), b("B", port);
    ASSERT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->port; }, 5000));
    const ChatItem sent = run(a.node->sendText(b.id(), "lỡ gửi nhầm"));
    ASSERT_TRUE(waitFor([&] { return b.node->messages(a.id()).size() == 1; }));
    run(a.node->recall(b.id(), sent.id));
    ASSERT_TRUE(waitFor([&] { return b.node->messages(a.id()).value(0).recalled; }));
    EXPECT_FALSE(b.node->messages(a.id())[0].text);
    run(b.store->flush());
    QFile snapshot(b.dir.filePath("chats/" + a.id() + ".json"));
    ASSERT_TRUE(snapshot.open(QIODevice::ReadOnly));
    EXPECT_FALSE(snapshot.readAll().contains("lỡ gửi nhầm"));
    EXPECT_FALSE(QFile::exists(b.dir.filePath("chats/" + a.id() + ".log")));
    // The marker is hidden on the sender and acknowledged.
    EXPECT_TRUE(waitFor([&] {
        for (const ChatItem &i : *a.store->chats.find(b.id()))
            if (i.system && i.status == MessageStatus::delivered) return true;
        return false;
    }));
    EXPECT_EQ(a.node->messages(b.id()).size(), 1);
}

TEST(NodeDispatch, MessageRules)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    const QString id = uuid();
    // Valid, repeated: one item, two acks.
    for (int i = 0; i < 2; ++i) {
        // Both rounds use the same id, as a sender would that missed the first ack. The repeat
        // must be answered as well, yet add neither a second item nor a second unread.
        x.send({{"t", "msg"}, {"id", id.toStdString()}, {"ts", 1}, {"text", "chào"}});
        auto ack = x.receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)["t"], "ack");
        EXPECT_EQ((*ack)["id"], id.toStdString());
    }
    EXPECT_EQ(n.node->messages(x.id()).size(), 1);
    EXPECT_EQ(n.node->unread(x.id()), 1); // a direct channel may always reach
    // 8192 code units are fine, 8193 are ignored without an ack; bad ids too.
    const QString big = uuid();
    x.send({{"t", "msg"}, {"id", big.toStdString()}, {"text", std::string(8192, 'x')}});
    EXPECT_TRUE(x.receive());
    x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", std::string(8193, 'x')}});
    x.send({{"t", "msg"}, {"id", "NOT-A-UUID"}, {"text", "x"}});
    x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", 5}});
    x.send({{"t", "ack"}, {"id", 5}}); // wrong type: logged, the channel stays
    x.send({{"t", "ping"}});
    // The first reply to these five messages is the pong, so the four before the ping went
    // unanswered and did not close the channel. The two items counted below are the first text and
    // the one of 8192 units.
    auto pong = x.receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], "pong");
    EXPECT_EQ(n.node->messages(x.id()).size(), 2);
    // A time in the future becomes the receive time.
    const qint64 before = clock::nowMs();
    const QString future = uuid();
    x.send({{"t", "msg"}, {"id", future.toStdString()}, {"ts", before + 3600000}, {"text", "mai"}});
    x.receive();
    // The sender claimed a time 3600000 ms, one hour, ahead. The stored time may not be later than
    // the present, or the item would sort after everything written in the next hour.
    EXPECT_LE(itemIn(*n.node, x.id(), future)->ts, clock::nowMs());
    EXPECT_TRUE(x.ours && !x.theirs->closed());
}

TEST(NodeDispatch, RecallOfOwnItemIsIgnoredButAnsweredAndAcksStayInTheirConversation)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node), y(*n.node);
    // An outgoing item of N's in the conversation with x.
    const ChatItem own = run(n.node->sendText(x.id(), "của tôi"));
    x.receive(); // the "msg"
    x.send({{"t", "recall"}, {"id", own.id.toStdString()}, {"marker", "m1"}});
    auto reply = x.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["t"], "recall-ack");
    EXPECT_EQ((*reply)["marker"], "m1");
    EXPECT_FALSE(itemIn(*n.node, x.id(), own.id)->recalled);
    // N recalls something in x's conversation; y must not be able to acknowledge its marker.
    run(n.node->recall(x.id(), own.id));
    ChatItem *marker = nullptr;
    for (const ChatItem &i : *n.store->chats.find(x.id()))
        if (i.system) marker = n.store->findForUpdate(x.id(), i.id);
    ASSERT_TRUE(marker);
    const QString markerId = marker->id;
    y.send({{"t", "recall-ack"}, {"marker", markerId.toStdString()}});
    y.send({{"t", "ping"}});
    y.receive();
    EXPECT_NE(itemIn(*n.node, x.id(), markerId)->status, MessageStatus::delivered);
    x.send({{"t", "recall-ack"}, {"marker", markerId.toStdString()}});
    x.send({{"t", "ping"}});
    while (auto m = x.receive(300))
        if ((*m)["t"] == "pong") break;
    EXPECT_EQ(itemIn(*n.node, x.id(), markerId)->status, MessageStatus::delivered);
}

TEST(NodeDispatch, BlockedPeersAndTheBudget)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    run(n.node->block(x.id()));
    x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "chặn rồi"}});
    x.send({{"t", "ping"}});
    EXPECT_FALSE(x.receive(300)); // no ack, no pong
    EXPECT_TRUE(n.node->messages(x.id()).isEmpty());
    const int tokens = n.node->peer(x.id())->tokens;
    x.send({{"t", "call-offer"}}); // passes the block list, so it costs a token
    waitFor([&] { return n.node->peer(x.id())->tokens < tokens; }, 1000);
    EXPECT_EQ(n.node->peer(x.id())->tokens, tokens - 1);
    run(n.node->unblock(x.id()));
    // File data never costs budget.
    const int before = n.node->peer(x.id())->tokens;
    for (int i = 0; i < 20; ++i) run(x.ours->_send(SecureChannel::kindChunk, uuid().toLatin1() + QByteArray(100, 'd')));
    x.send({{"t", "ping"}});
    ASSERT_TRUE(x.receive());
    EXPECT_GE(n.node->peer(x.id())->tokens, before - 1); // the ping alone, whatever refilled meanwhile

    // 601 control messages at once: the 601st is dropped.
    const auto dropLines = [] {
        int lines = 0;
        for (const QString &l : AppLog::recent()) lines += l.contains("Bỏ bớt tin điều khiển") ? 1 : 0;
        return lines;
    };
    const int dropsLoggedBefore = dropLines();
    TestPeer y(*n.node);
    for (int i = 0; i < 601; ++i) y.ours->sendJson(Json {{"t", "ping"}});
    int pongs = 0;
    while (y.receive(500)) ++pongs;
    EXPECT_EQ(pongs, 600);
    EXPECT_TRUE(AppLog::recent().last().contains("Bỏ bớt tin điều khiển"));
    // Flooding on is dropped as well, without a log line for each message.
    for (int i = 0; i < 200; ++i) y.ours->sendJson(Json {{"t", "ping"}});
    while (y.receive(300)) ++pongs;
    EXPECT_EQ(dropLines(), dropsLoggedBefore + 1);
}

TEST(NodeReach, RulesAgainstDirectAndRelayedChannels)
{
    struct Case {
        ReachRule rule;
        bool relayed;
        int unread;
    };
    // Both direct rows expect an unread message, even under `nobody`. Of the relayed rows only
    // `everyone` does, because x is a stranger to the node.
    const Case cases[] = {
        {ReachRule::nobody, false, 1}, {ReachRule::nobody, true, 0},    {ReachRule::contacts, true, 0},
        {ReachRule::everyone, true, 1}, {ReachRule::contacts, false, 1},
    };
    for (const Case &c : cases) {
        // Packs the case into one number for the failure output: the last digit is 1 for a relayed
        // channel, the digits before it are the rule's numeric value.
        SCOPED_TRACE(int(c.rule) * 10 + int(c.relayed));
        NodeBox n("N", privateDiscoveryPort(), false);
        AppSettings s = n.node->settings();
        s.reachPolicy = c.rule;
        // The rule has to be in force before the peer writes, since the unread count is decided by
        // the settings the message meets.
        run(n.node->applySettings(s));
        TestPeer x(*n.node, c.relayed);
        x.send({{"t", "msg"}, {"id", uuid().toStdString()}, {"text", "lạ"}});
        ASSERT_TRUE(x.receive());
        EXPECT_EQ(n.node->messages(x.id()).size(), 1); // stored either way
        EXPECT_EQ(n.node->unread(x.id()), c.unread);
        // Writing to the user does not make anybody known: answering does.
        EXPECT_TRUE(n.node->isStranger(x.id()));
    }
}

TEST(NodePeers, TableLimitAndNames)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    // Peers heard announcing again and again fill the table: an unverified newcomer gets no
    // entry, a verified one does.
    QStringList heardAgain;
    for (int i = 0; n.node->peerCount() < ChatNode::kMaxPeers; ++i) {
        auto p = NodeTestAccess::inside(*n.node).admitPeer(QString("%1").arg(i, 40, 16, QChar('0')));
        p->lastAnnounced = clock::nowMs();
        p->announcements = 2;
        heardAgain << p->id();
    }
    const QString newcomer(40, 'e');
    NodeTestAccess::inside(*n.node).admitPeer(newcomer, QString("Mới"));
    EXPECT_FALSE(n.node->peer(newcomer));
    NodeTestAccess::inside(*n.node).admitPeer(newcomer, QString("Mới"), true);
    EXPECT_TRUE(n.node->peer(newcomer));
    // Ids heard only once, however lately, give way to newcomers; the others keep their places.
    for (int i = 0; i < 200; ++i) n.node->peer(heardAgain[i])->announcements = 1;
    for (int i = 0; i < 100; ++i) {
        const QString another = QString("c%1").arg(i, 39, 16, QChar('0'));
        NodeTestAccess::inside(*n.node).admitPeer(another, QString("Khác"));
        EXPECT_TRUE(n.node->peer(another)) << i;
    }
    EXPECT_LE(n.node->peerCount(), ChatNode::kMaxPeers);
    EXPECT_EQ(std::count_if(heardAgain.begin() + 200, heardAgain.end(), [&](const QString &id) { return n.node->peer(id) != nullptr; }),
              heardAgain.size() - 200);
    // Once they have gone quiet, strangers that did nothing make room for the next newcomer.
    for (const auto &p : n.node->peerTable()) p->lastAnnounced.reset();
    const QString later(40, 'd');
    NodeTestAccess::inside(*n.node).admitPeer(later, QString("Sau"));
    EXPECT_TRUE(n.node->peer(later));
    EXPECT_LE(n.node->peerCount(), ChatNode::kMaxPeers);

    // A name that folds to a stored contact's name is not claimable.
    NodeBox m("M", privateDiscoveryPort(), false);
    m.node->addContact(QString(40, 'a'), "Nguyễn An");
    auto poser = NodeTestAccess::inside(*m.node).admitPeer(QString(40, 'b'), QString("nguyen an"), true);
    EXPECT_EQ(poser->contact->name, fingerprint(QString(40, 'b')));
    EXPECT_THROW(m.node->addContact(m.id(), "me"), ArgumentError);
}

TEST(NodePresence, RateLimitPingsSilenceAndExpiry)
{
    qint64 now = 5'000'000'000;
    clock::setSource([&] { return now; });
    {
        NodeBox n("N", privateDiscoveryPort(), false);
        for (int i = 0; i < 120; ++i) EXPECT_TRUE(NodeTestAccess::announcementAllowed(*n.node, "10.0.0.1"));
        EXPECT_FALSE(NodeTestAccess::announcementAllowed(*n.node, "10.0.0.1"));
        EXPECT_TRUE(NodeTestAccess::announcementAllowed(*n.node, "10.0.0.2"));
        now += 60'001;
        EXPECT_TRUE(NodeTestAccess::announcementAllowed(*n.node, "10.0.0.1"));

        TestPeer x(*n.node);
        x.pump();
        now += 31'000;
        NodeTestAccess::checkConnections(*n.node);
        auto ping = x.receive();
        ASSERT_TRUE(ping);
        EXPECT_EQ((*ping)["t"], "ping");
        now += 60'000; // 91 s of silence
        NodeTestAccess::checkConnections(*n.node);
        EXPECT_FALSE(n.node->peer(x.id())->connected());

        // Presence: an announcement, then more than 8 s of nothing.
        TestPeer y(*n.node);
        Announcement a;
        a.id = y.id();
        a.address = QHostAddress("127.0.0.1");
        a.port = 4000;
        NodeTestAccess::hearAnnouncement(*n.node, a);
        EXPECT_TRUE(n.node->peer(y.id())->lastAnnounced);
        now += 8'001;
        NodeTestAccess::tick(*n.node);
        EXPECT_FALSE(n.node->peer(y.id())->lastAnnounced);
        EXPECT_FALSE(n.node->peer(y.id())->connected()); // its direct channel goes with it
    }
    clock::setSource(nullptr);
}

// Versions announced on the LAN: only online peers count, most machines first, and the banner's
// version is compared as numbers.
TEST(NodePresence, VersionsAround)
{
    qint64 now = 1'700'000'000'000;
    clock::setSource([&] { return now; });
    {
        NodeBox n("N", privateDiscoveryPort(), false);
        EXPECT_TRUE(n.node->versionsAround().isEmpty());
        EXPECT_FALSE(n.node->newerVersionAround());
        auto announce = [&](char c, std::optional<QString> version) {
            Announcement a;
            a.id = QString(40, c);
            a.name = QString(c);
            a.version = version;
            a.address = QHostAddress("127.0.0.1");
            a.port = 4000;
            NodeTestAccess::hearAnnouncement(*n.node, a);
        };
        announce('a', "0.9.0"); // goes silent below
        now += 5'000;
        announce('b', "0.15.0");
        announce('c', "0.16.0");
        announce('d', "0.15.0");
        announce('e', std::nullopt);
        announce('f', "0.14.2");
        now += 4'000; // 'a' is 9 s quiet: offline
        const QList<QPair<QString, int>> expected {{"0.15.0", 2}, {"0.16.0", 1}, {"0.14.2", 1}};
        const auto around = n.node->versionsAround();
        ASSERT_EQ(around.size(), 3);
        EXPECT_EQ(around[0], expected[0]);
        using Counts = QSet<QPair<QString, int>>; // equal counts: in no particular order
        EXPECT_EQ(Counts(around.begin() + 1, around.end()), Counts(expected.begin() + 1, expected.end()));
        EXPECT_EQ(n.node->newerVersionAround(), QString("0.16.0"));

        announce('9', "0.16.10");
        EXPECT_EQ(n.node->newerVersionAround(), QString("0.16.10")); // numbers, not text
        now += 9'000; // everyone silent
        EXPECT_TRUE(n.node->versionsAround().isEmpty());
        EXPECT_FALSE(n.node->newerVersionAround());
    }
    clock::setSource(nullptr);
}

TEST(NodeConversations, Ordering)
{
    qint64 now = 1'700'000'000'000;
    clock::setSource([&] { return now; });
    {
        NodeBox n("N", privateDiscoveryPort(), false);
        auto add = [&](char c, const QString &name) {
            const QString id(40, c);
            n.node->addContact(id, name);
            return id;
        };
        const QString a = add('a', "An"), b = add('b', "bảo"), c = add('c', "Cúc"), d = add('d', "Dũng");
        auto item = [&](const QString &conv, qint64 ts) {
            ChatItem i;
            i.id = uuid();
            i.peer = conv;
            i.ts = ts;
            i.text = "x";
            i.status = MessageStatus::delivered;
            n.store->add(i);
        };
        item(a, 100);
        item(b, 300);
        item(c, 200);
        ChatItem marker;
        marker.id = uuid();
        marker.peer = c;
        marker.ts = 999;
        marker.system = true;
        marker.text = "recall:x";
        n.store->add(marker); // hidden markers never count as last
        run(n.node->setPinned(a, true));
        run(n.node->setPinned(d, true));
        QStringList order;
        for (const Conversation &cv : n.node->conversations()) order << cv.id;
        // Pinned first (newest first among them, empty last), then newest first.
        EXPECT_EQ(order, (QStringList {a, d, b, c}));
        run(n.node->setHidden(d, true));
        order.clear();
        for (const Conversation &cv : n.node->conversations()) order << cv.id;
        EXPECT_EQ(order, (QStringList {a, b, c}));
        n.node->markUnread(d);
        EXPECT_EQ(n.node->conversations().size(), 4); // unread brings it back
        n.node->markRead(d);
        QStringList peers;
        for (const auto &p : n.node->peers()) peers << p->id();
        EXPECT_EQ(peers, (QStringList {b, c, a, d}));
        run(n.node->deleteConversation(b));
        EXPECT_FALSE(n.node->peer(b));
        EXPECT_TRUE(n.store->removed.contains(b));
        EXPECT_EQ(n.node->conversations().size(), 2);
    }
    clock::setSource(nullptr);
}

} // namespace

namespace {

TEST(NodeOperations, ConnectByAddressRenameDeleteAndRetry)
{
    NodeBox a("A", privateDiscoveryPort(), false), b("B", privateDiscoveryPort(), false);
    // No discovery at all: the user types the address.
    auto p = run(a.node->connectTo("127.0.0.1", b.node->port()));
    EXPECT_EQ(p->id(), b.id());
    EXPECT_TRUE(p->connected());
    EXPECT_EQ(p->port, b.node->port());
    EXPECT_THROW(run(a.node->connectTo("127.0.0.1", 1)), SocketError);
    // A host name is looked up without holding the loop.
    EXPECT_EQ(run(a.node->connectTo("localhost", b.node->port()))->id(), b.id());

    a.node->rename("  ");
    EXPECT_EQ(a.node->identity().name(), "A"); // blank names change nothing
    ASSERT_EQ(b.node->peer(a.id())->contact->name, "A");
    a.node->rename("  Anh Ba ");
    EXPECT_EQ(a.node->identity().name(), "Anh Ba");
    // The peer already connected hears the new name at once, as a verified one.
    EXPECT_TRUE(waitFor([&] { return b.node->peer(a.id())->contact->name == "Anh Ba"; }, 3000));
    EXPECT_TRUE(b.node->peer(a.id())->contact->nv);
    EXPECT_TRUE(QFile(a.dir.filePath("identity.json")).open(QIODevice::ReadOnly));
    bool saveNeeded = false;
    EXPECT_EQ(Identity::load(a.dir.filePath("identity.json"), &saveNeeded).name(), "Anh Ba");

    const ChatItem sent = run(a.node->sendText(b.id(), "xoá tôi"));
    ASSERT_TRUE(waitFor([&] { return a.node->store().findForUpdate(b.id(), sent.id)->status == MessageStatus::delivered; }));
    run(a.node->deleteLocally(b.id(), sent.id));
    EXPECT_TRUE(a.node->messages(b.id()).isEmpty());
    EXPECT_EQ(b.node->messages(a.id()).size(), 1); // nothing is sent to the peer

    // A stored failed text goes back to pending and out again.
    ChatItem failed;
    failed.id = uuid();
    failed.peer = b.id();
    failed.out = true;
    failed.ts = clock::nowMs();
    failed.text = "lần nữa";
    failed.status = MessageStatus::failed;
    a.store->add(failed);
    run(a.node->retry(b.id(), failed.id));
    EXPECT_TRUE(waitFor([&] { return a.node->store().findForUpdate(b.id(), failed.id)->status == MessageStatus::delivered; }));
}

TEST(NodeOperations, AFailedRenameKeepsTheOldNameEverywhere)
{
    NodeBox a("A", privateDiscoveryPort(), false);
    const QString file = a.dir.filePath("identity.json");
    a.node->rename("A"); // the file as a running program has it
    QFile original(file);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();
    // A folder where the temporary file goes makes the save fail even for root.
    ASSERT_TRUE(QDir().mkpath(file + ".tmp"));
    // The exception alone is not enough: neither the name in memory nor the saved file may have
    // moved on, or the node would show one name now and another after a restart.
    EXPECT_THROW(a.node->rename("Tên mới"), FileError);
    EXPECT_EQ(a.node->identity().name(), "A");
    // Opened again by path, because `original` has been read to its end and might still refer to
    // the earlier file if a save had put a new one in its place.
    QFile after(file);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
}

TEST(NodeProfile, OnlyAProfileSignedForThisChannelRenamesThePeer)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    TestPeer other(*n.node);
    const QString original = n.node->peer(x.id())->contact->name;
    x.identity.setName("Chị Hoa");
    // Built after the name change and on x's own channel, so the signature covers the new name and
    // is bound to that channel. The refused cases each break one of these conditions.
    const Json good = x.ours->buildProfile(x.identity, std::nullopt);
    struct Case {
        const char *name;
        Json message;
    };
    Json renamed = good;
    renamed["name"] = "Kẻ giả danh";
    Json unsigned_ = good;
    unsigned_.erase("psig");
    // Signed by the right key, but for another channel's ephemeral key: not transplantable.
    const Json elsewhere = other.ours->buildProfile(x.identity, std::nullopt);
    const Case refused[] = {{"name changed after signing", renamed}, {"no signature", unsigned_}, {"another channel", elsewhere}};
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        x.send(c.message);
        x.send({{"t", "ping"}});
        ASSERT_TRUE(x.receive()); // the pong: the profile before it was handled
        EXPECT_EQ(n.node->peer(x.id())->contact->name, original);
    }
    // The unaltered profile goes last. Its success shows that the others failed because of their
    // one change and not because the node refuses profiles from x.
    x.send(good);
    EXPECT_TRUE(waitFor([&] { return n.node->peer(x.id())->contact->name == "Chị Hoa"; }, 2000));
    EXPECT_TRUE(n.node->peer(x.id())->contact->nv);
}

TEST(NodeDispatch, NoAckUntilTheTextIsOnDisk)
{
    // Fails both ways the store writes, whole files and appends, before the real write begins, so
    // a full disk leaves nothing half written. With `full` off it behaves like the ordinary
    // StoreFiles.
    struct FailingDisk : StoreFiles {
        std::atomic<bool> full {false};
        void writeAtomic(const QString &path, const QString &tmp, const QByteArray &data) override
        {
            if (full) throw FileError("No space left on device");
            StoreFiles::writeAtomic(path, tmp, data);
        }
        void append(const QString &path, const QByteArray &data) override
        {
            if (full) throw FileError("No space left on device");
            StoreFiles::append(path, data);
        }
    };
    auto disk = std::make_shared<FailingDisk>();
    NodeBox n("N", privateDiscoveryPort(), false, Identity::generate("x"), disk);
    TestPeer x(*n.node);
    // Switched on only after the node has started and the peer is registered, so the failure hits
    // the message and not the setup.
    disk->full = true;
    const Json msg {{"t", "msg"}, {"id", uuid().toStdString()}, {"ts", 1}, {"text", "đừng mất"}};
    x.send(msg);
    EXPECT_FALSE(x.receive(700)); // shown, but not on disk: the sender must keep it
    EXPECT_EQ(n.node->messages(x.id()).size(), 1);
    EXPECT_TRUE(n.node->storageError());
    // The sender's outbox tries again once the disk has room.
    disk->full = false;
    x.send(msg);
    const auto ack = x.receive(2000);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["t"], "ack");
    EXPECT_EQ((*ack)["id"], msg["id"]);
    // The resend has the same id, so it leads to the write and the ack that were missing but not
    // to a second copy of the text.
    EXPECT_EQ(n.node->messages(x.id()).size(), 1);
}

// Channels made by hand between the node and a peer: `nodeOpens` says which end opened it.
std::shared_ptr<SecureChannel> channelTo(ChatNode &node, const Identity &peer, bool nodeOpens,
                                         std::vector<std::shared_ptr<SecureChannel>> &peerEnds)
{
    auto [a, b] = MemoryTransport::pair();
    // The two ends get opposite flags, so exactly one of them acts as the opener. As in TestPeer,
    // both handshakes must be under way before either is waited for.
    auto hn = SecureChannel::handshake(b, node.identity(), std::nullopt, nodeOpens);
    auto hp = SecureChannel::handshake(a, peer, std::nullopt, !nodeOpens);
    auto nodeEnd = run(std::move(hn));
    // The caller keeps the peer's end alive. If it were dropped here, the node's channel could
    // close by itself and spoil the check of which one _register() closes.
    peerEnds.push_back(run(std::move(hp)));
    return nodeEnd;
}

TEST(NodePeers, DuplicateChannelsKeepTheSmallerOpenersOrTheNewerFromOneOpener)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    auto peerWhoseId = [&](bool smaller) {
        for (;;) {
            Identity id = Identity::generate("P");
            if ((id.id() < n.id()) == smaller) return id;
        }
    };
    struct Case {
        const char *name;
        bool peerSmaller, oldByNode, newByNode;
        bool newWins;
    };
    const Case cases[] = {
        {"node opened, then the smaller peer", true, true, false, true},
        {"node opened, then the larger peer", false, true, false, false},
        {"smaller peer opened, then node", true, false, true, false},
        {"larger peer opened, then node", false, false, true, true},
        {"node opened twice", true, true, true, true},
        {"peer opened twice", false, false, false, true},
    };
    // The loser is no longer used, read out for a moment (what the peer still sends on it before
    // it learns of the other), then closed.
    std::vector<std::shared_ptr<SecureChannel>> losers, winners, peerEnds;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Identity peer = peerWhoseId(c.peerSmaller);
        auto first = channelTo(*n.node, peer, c.oldByNode, peerEnds);
        ASSERT_EQ(NodeTestAccess::inside(*n.node).registerChannel(first), first);
        auto second = channelTo(*n.node, peer, c.newByNode, peerEnds);
        const auto kept = NodeTestAccess::inside(*n.node).registerChannel(second);
        EXPECT_EQ(kept, c.newWins ? second : first);
        EXPECT_EQ(n.node->peer(peer.id())->channel, kept);
        EXPECT_FALSE(kept->closed());
        losers.push_back(c.newWins ? first : second);
        winners.push_back(kept);
    }
    EXPECT_TRUE(waitFor([&] { return std::all_of(losers.begin(), losers.end(), [](const auto &l) { return l->closed(); }); },
                        ChatNode::kRetireMs + 2000));
    for (const auto &w : winners) EXPECT_FALSE(w->closed());
}

// A contact that cannot be reached is tried every tick: the log says so once, and again only when
// the reason changes; strangers' failures, which anyone can cause, are not logged at all.
TEST(Node, AFailedAttemptIsLoggedOnceForAContactAndNeverForAStranger)
{
    NodeBox n("A", privateDiscoveryPort(), false);
    const QString contact = Identity::generate("X").id(), stranger = Identity::generate("S").id();
    n.node->addContact(contact, "Xuân");
    NodeTestAccess::inside(*n.node).admitPeer(stranger);
    quint16 closed = 0;
    {
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost));
        closed = s.serverPort();
    }
    const auto attempt = [&](const QString &id) {
        auto p = n.node->peer(id);
        p->address = QHostAddress::LocalHost;
        p->port = closed;
        EXPECT_FALSE(run(NodeTestAccess::inside(*n.node).ensureConnected(id)));
    };
    const auto logged = [](const QString &who) {
        int lines = 0;
        for (const QString &l : AppLog::recent()) lines += l.contains("Không kết nối được với " + who) ? 1 : 0;
        return lines;
    };
    AppLog::resetForTest();
    attempt(contact);
    attempt(contact);
    attempt(stranger);
    EXPECT_EQ(logged("Xuân"), 1) << AppLog::recent().join('\n').toStdString();
    EXPECT_EQ(logged(n.node->peer(stranger)->contact->name), 0);
}

} // namespace
