// Sealed messages left with other nodes: the holder's rules, the recipient's, the sender's, and
// the whole trip between real nodes.
#include "crypto/sealed.h"
#include "node_fixture.h"
#include "signed_messages.h"
#include "node_test_access.h"

#include <QDir>
#include <QFile>

using namespace palvero;
using namespace palvero::test;

namespace {

constexpr qint64 kDay = 24LL * 3600 * 1000;


Json put(const Json &env) { return Json {{"t", "relay-put"}, {"env", env}}; }
Json deliver(const Json &env) { return Json {{"t", "relay-deliver"}, {"env", env}}; }

// True when the next thing the node says is the answer to a ping sent now, so that whatever
// was sent before it got no reply.
bool nothingBeforePong(TestPeer &x)
{
    x.send({{"t", "ping"}});
    const auto m = x.receive();
    return m && (*m)["t"] == "pong";
}

const std::vector<RelayEntry> *queueOf(NodeBox &n, const QString &id) { return n.store->relay.find(id); }
// What the holder would hand over, read back from its disk.
std::vector<Json> heldFor(NodeBox &n, const QString &id) { return run(n.store->relay.readAll(id)); }

struct FixedClock {
    explicit FixedClock(qint64 at) { clock::setSource([at] { return at; }); }
    ~FixedClock() { clock::setSource({}); }
};

TEST(RelayHolder, KeepsWellFormedMessagesOnceAndOnlyTheirOwnFields)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    const Identity r = Identity::generate("R");
    const QString id = uuid();
    Json env = sealText(x.identity, r, id, "chào");
    env["junk"] = std::string(1000, 'j'); // not part of the sealed object
    for (int i = 0; i < 2; ++i) {
        x.send(put(env));
        const auto ok = x.receive();
        ASSERT_TRUE(ok);
        EXPECT_EQ((*ok)["t"], "relay-ok");
        EXPECT_EQ((*ok)["id"], id.toStdString());
    }
    ASSERT_TRUE(queueOf(n, r.id()));
    ASSERT_EQ(queueOf(n, r.id())->size(), 1u);
    run(n.store->flush());
    const std::vector<Json> held = heldFor(n, r.id());
    ASSERT_EQ(held.size(), 1u);
    const Json &kept = held.front();
    EXPECT_FALSE(kept.contains("junk"));
    EXPECT_TRUE(SealedMessage::isWellFormed(kept));
    // Another sender's message with the same id is another entry.
    TestPeer y(*n.node);
    y.send(put(sealText(y.identity, r, id, "khác")));
    ASSERT_TRUE(y.receive());
    EXPECT_EQ(queueOf(n, r.id())->size(), 2u);
}

TEST(RelayHolder, RefusesWithoutAReply)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    const Identity r = Identity::generate("R");
    Json future;
    {
        const FixedClock later(clock::nowMs() + kDay + 60000);
        future = sealText(x.identity, r, uuid(), "ngày mai");
    }
    Json nearFuture;
    {
        const FixedClock later(clock::nowMs() + kDay - 60000);
        nearFuture = sealText(x.identity, r, uuid(), "gần");
    }
    Json tampered = sealText(x.identity, r, uuid(), "x");
    tampered["ts"] = tampered["ts"].get<qint64>() + 1;
    const Json tooLong = SealedMessage::seal(x.identity, uuid(), Json {{"text", std::string(24550, 'x')}}, r.id(),
                                             r.mailboxPublicKey());
    struct Case {
        const char *name;
        Json message;
    };
    const std::vector<Case> cases {
        {"a day and more ahead", put(future)},
        {"changed after sealing", put(tampered)},
        {"ciphertext over 32768 characters", put(tooLong)},
        {"env not an object", Json {{"t", "relay-put"}, {"env", "x"}}},
        {"no env", Json {{"t", "relay-put"}}},
        {"delivered for someone else", deliver(sealText(x.identity, r, uuid(), "qua tay"))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        x.send(c.message);
        EXPECT_TRUE(nothingBeforePong(x));
        EXPECT_FALSE(queueOf(n, r.id()));
    }
    // Less than a day ahead is a clock a little off, and is kept.
    x.send(put(nearFuture));
    EXPECT_EQ((*x.receive())["t"], "relay-ok");
    EXPECT_TRUE(queueOf(n, r.id()));
    EXPECT_FALSE(x.theirs->closed());
}

// A made-up recipient id; the holder never checks that such a peer exists.
QString recipient(int i) { return QString::number(i).rightJustified(40, '0'); }

Json fakeEntry(const QString &from, qint64 ts) { return Json {{"id", uuid().toStdString()}, {"from", from.toStdString()}, {"ts", ts}}; }

TEST(RelayHolder, RecipientPlaces)
{
    // 200 recipients hold a queue each. A 201st is ignored, unless a colleague puts it and some
    // queue holds only strangers' entries: the one touched longest ago gives way.
    struct Case {
        const char *name;
        bool strangersHold, putterKnown, accepted;
    };
    const std::vector<Case> cases {
        {"colleagues' queues, a stranger puts", false, false, false},
        {"colleagues' queues, a colleague puts", false, true, false},
        {"strangers' queues, a stranger puts", true, false, false},
        {"strangers' queues, a colleague puts", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NodeBox n("N", privateDiscoveryPort(), false);
        TestPeer x(*n.node);
        if (c.putterKnown) n.node->addContact(x.id(), "X");
        ASSERT_EQ(n.node->isStranger(x.id()), !c.putterKnown);
        const qint64 now = clock::nowMs();
        const QString someone = Identity::generate("s").id();
        for (int i = 0; i < RelayMailbox::kMaxRecipients; ++i)
            n.store->relay.add(recipient(i), fakeEntry(someone, now), "memory", c.strangersHold);
        const Identity fresh = Identity::generate("mới");
        x.send(put(sealText(x.identity, fresh, uuid(), "chỗ mới")));
        if (c.accepted) {
            EXPECT_EQ((*x.receive())["t"], "relay-ok");
            EXPECT_TRUE(queueOf(n, fresh.id()));
            EXPECT_FALSE(queueOf(n, recipient(0))); // the first made gives way
        } else {
            EXPECT_TRUE(nothingBeforePong(x));
            EXPECT_FALSE(queueOf(n, fresh.id()));
            EXPECT_TRUE(queueOf(n, recipient(0)));
        }
        EXPECT_EQ(int(n.store->relay.size()), RelayMailbox::kMaxRecipients);
    }
}

TEST(RelayHolder, FullQueues)
{
    // A queue of 200: the 201st entry pushes out the oldest stranger's entry; a colleague's pushes
    // out the oldest colleague's where there is none, a stranger's is refused there.
    struct Case {
        const char *name;
        std::function<bool(int)> strangerEntry; // by position, oldest first
        bool putterKnown;
        int pushedOut; // position of the entry that goes, -1 when the put is refused
    };
    const std::vector<Case> cases {
        {"a colleague, over strangers' entries", [](int) { return true; }, true, 0},
        {"a colleague, over colleagues' entries", [](int) { return false; }, true, 0},
        {"a colleague, over a colleague's then strangers'", [](int i) { return i > 0; }, true, 1},
        {"a stranger, over strangers' entries", [](int) { return true; }, false, 0},
        {"a stranger, over colleagues' entries", [](int) { return false; }, false, -1},
        {"a stranger, over a colleague's then strangers'", [](int i) { return i > 0; }, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NodeBox n("N", privateDiscoveryPort(), false);
        TestPeer x(*n.node);
        if (c.putterKnown) n.node->addContact(x.id(), "X");
        const Identity full = Identity::generate("đầy");
        const qint64 now = clock::nowMs();
        std::vector<QString> ids;
        for (int i = 0; i < RelayMailbox::kMaxEntries; ++i) {
            const Json e = fakeEntry(Identity::generate("s").id(), now + i);
            ids.push_back(toQString(e["id"]));
            n.store->relay.add(full.id(), e, "memory", c.strangerEntry(i));
        }
        const QString newest = uuid();
        x.send(put(sealText(x.identity, full, newest, "mới nhất")));
        std::vector<QString> expected = ids;
        if (c.pushedOut < 0) {
            EXPECT_TRUE(nothingBeforePong(x));
        } else {
            EXPECT_EQ((*x.receive())["t"], "relay-ok");
            expected.erase(expected.begin() + c.pushedOut);
            expected.push_back(newest);
        }
        std::vector<QString> held;
        for (const RelayEntry &e : *queueOf(n, full.id())) held.push_back(e.id);
        EXPECT_EQ(held, expected);
    }
}

TEST(RelayHolder, PruningKeepsExactlySevenDays)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const qint64 now = clock::nowMs();
    const FixedClock fixed(now);
    const QString peer = Identity::generate("r").id(), stale = Identity::generate("s").id();
    struct Case {
        const char *name;
        Json ts;
        bool kept;
    };
    const std::vector<Case> cases {
        {"now", now, true},
        {"exactly 7 days", now - RelayMailbox::kMaxAgeMs, true},
        {"7 days and 1 ms", now - RelayMailbox::kMaxAgeMs - 1, false},
        {"not a number", "1", false},
        {"not an integer", 1.5, false},
        {"no date", kMaxDateMs + 1, false},
        {"too large for a signed number", std::uint64_t(1) << 63, false},
    };
    for (const Case &c : cases) n.store->relay.add(peer, Json {{"id", c.name}, {"ts", c.ts}}, "memory", true);
    n.store->relay.add(stale, Json {{"id", "old"}, {"ts", now - 8 * kDay}}, "memory", true);
    NodeTestAccess::relay(*n.node)._pruneRelayQueues();
    ASSERT_TRUE(queueOf(n, peer));
    std::vector<std::string> kept;
    for (const RelayEntry &e : *queueOf(n, peer)) kept.push_back(e.id.toStdString());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), std::string(c.name)), c.kept ? 1 : 0);
    }
    EXPECT_FALSE(queueOf(n, stale)); // emptied queues leave the table
}

TEST(RelayHolder, HandsOverOnConnectAndDropsOnlyWhatTheRecipientAcknowledges)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer x(*n.node);
    const Identity r = Identity::generate("R");
    const QString first = uuid(), second = uuid();
    for (const QString &id : {first, second}) {
        x.send(put(sealText(x.identity, r, id, "giữ hộ")));
        ASSERT_TRUE(x.receive());
    }
    // The sender cannot make the holder drop the recipient's messages.
    x.send({{"t", "relay-ack"}, {"id", first.toStdString()}});
    EXPECT_TRUE(nothingBeforePong(x));
    EXPECT_EQ(queueOf(n, r.id())->size(), 2u);

    TestPeer rp(*n.node, false, r);
    std::vector<std::string> delivered;
    for (int i = 0; i < 2; ++i) {
        const auto m = rp.receive();
        ASSERT_TRUE(m);
        if ((*m)["t"] != "relay-deliver") {
            --i;
            continue;
        }
        delivered.push_back((*m)["env"]["id"]);
    }
    EXPECT_EQ(delivered, (std::vector<std::string> {first.toStdString(), second.toStdString()}));
    EXPECT_EQ(queueOf(n, r.id())->size(), 2u); // held until acknowledged
    rp.send({{"t", "relay-ack"}, {"id", first.toStdString()}});
    EXPECT_TRUE(nothingBeforePong(rp));
    ASSERT_EQ(queueOf(n, r.id())->size(), 1u);
    rp.send({{"t", "relay-ack"}, {"id", second.toStdString()}});
    EXPECT_TRUE(nothingBeforePong(rp));
    EXPECT_FALSE(queueOf(n, r.id()));
    run(n.store->flush());
    EXPECT_FALSE(QFile::exists(QDir(n.dir.path()).filePath("relay/" + r.id() + ".log")));
}

TEST(RelayRecipient, AddsOnceAcknowledgesAndRefusesWhatItCannotTrust)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer holder(*n.node);
    const Identity sender = Identity::generate("Chị Mai");
    n.node->addContact(sender.id(), "Chị Mai");
    const QString id = uuid();
    const Json env = sealText(sender, n.identity, id, "gửi khi vắng");
    // Twice, as two holders would: one item, an ack each time.
    for (int i = 0; i < 2; ++i) {
        holder.send(deliver(env));
        const auto ack = holder.receive();
        ASSERT_TRUE(ack);
        EXPECT_EQ((*ack)["t"], "relay-ack");
        EXPECT_EQ((*ack)["id"], id.toStdString());
    }
    const auto got = n.node->messages(sender.id());
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].text, QString("gửi khi vắng"));
    EXPECT_FALSE(got[0].out);
    EXPECT_EQ(got[0].status, MessageStatus::delivered);
    EXPECT_EQ(n.node->unread(sender.id()), 1);

    // From a stranger the text is kept but, as the reach policy says, not counted.
    const Identity stranger = Identity::generate("Lạ");
    holder.send(deliver(sealText(stranger, n.identity, uuid(), "lạ")));
    ASSERT_TRUE(holder.receive());
    EXPECT_EQ(n.node->messages(stranger.id()).size(), 1);
    EXPECT_EQ(n.node->unread(stranger.id()), 0);

    // A sealed object put straight to its recipient counts as delivered too.
    const QString direct = uuid();
    holder.send(put(sealText(sender, n.identity, direct, "thẳng")));
    EXPECT_EQ((*holder.receive())["id"], direct.toStdString());

    // Nothing added and nothing acknowledged.
    const QString other = uuid();
    Json mismatched = SealedMessage::seal(sender, other, Json {{"id", uuid().toStdString()}, {"text", "x"}}, n.id(),
                                          n.identity.mailboxPublicKey());
    Json noText = SealedMessage::seal(sender, other, Json {{"id", other.toStdString()}}, n.id(), n.identity.mailboxPublicKey());
    Json fromSelf = sealText(n.identity, n.identity, uuid(), "tự gửi");
    Json wrongKey = SealedMessage::seal(sender, other, Json {{"id", other.toStdString()}, {"text", "x"}}, n.id(),
                                        Identity::generate("k").mailboxPublicKey());
    for (const Json &bad : {mismatched, noText, fromSelf, wrongKey}) {
        holder.send(deliver(bad));
        EXPECT_TRUE(nothingBeforePong(holder));
    }
    EXPECT_EQ(n.node->messages(sender.id()).size(), 2);
    EXPECT_TRUE(n.node->messages(n.id()).isEmpty());

    // A blocked sender: neither added nor acknowledged.
    const Identity blocked = Identity::generate("chặn");
    run(n.node->block(blocked.id()));
    holder.send(deliver(sealText(blocked, n.identity, uuid(), "bị chặn")));
    EXPECT_TRUE(nothingBeforePong(holder));
    EXPECT_TRUE(n.node->messages(blocked.id()).isEmpty());
}

struct Recipient {
    Identity identity = Identity::generate("Người vắng");
};

// A node with a recipient it has met (so it knows the mailbox key) but cannot reach now.
void knowMailboxOf(NodeBox &n, const Identity &r)
{
    NodeTestAccess::inside(*n.node).admitPeer(r.id(), QString("R"), true)->contact->mbox = base64Encode(r.mailboxPublicKey());
}

std::vector<Json> putsTo(TestPeer &h, int ms = 500)
{
    std::vector<Json> out;
    while (const auto m = h.receive(ms))
        if ((*m)["t"] == "relay-put") out.push_back((*m)["env"]);
    return out;
}

TEST(RelaySender, FirstThreeConnectedPeersHoldEachPendingTextOnce)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const Recipient r;
    knowMailboxOf(n, r.identity);
    std::vector<std::unique_ptr<TestPeer>> peers;
    for (int i = 0; i < 5; ++i) peers.push_back(std::make_unique<TestPeer>(*n.node));
    for (auto &p : peers) p->pump();

    const ChatItem item = run(n.node->sendText(r.identity.id(), "nhắn khi vắng"));
    EXPECT_EQ(item.status, MessageStatus::pending); // the sender's copy waits for the recipient itself
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto got = putsTo(*peers[i], 300);
        ASSERT_EQ(got.size(), i < 3 ? 1u : 0u);
        if (i >= 3) continue;
        const auto opened = SealedMessage::open(r.identity, got[0]);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->id, item.id);
        EXPECT_EQ(opened->from, n.id());
        EXPECT_EQ(opened->payload["text"], "nhắn khi vắng");
        EXPECT_EQ(opened->payload["ts"], item.ts);
    }
    // The tick's retry does not hand the same message to the same holder again in this run.
    run(NodeTestAccess::relay(*n.node)._relayPendingTo(r.identity.id()));
    for (auto &p : peers) EXPECT_TRUE(putsTo(*p, 200).empty());
    EXPECT_EQ(n.node->store().findForUpdate(r.identity.id(), item.id)->status, MessageStatus::pending);
}

TEST(RelaySender, OnlyYoungPendingTextsThatFitAHolder)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const Recipient r;
    TestPeer h(*n.node);
    h.pump();
    const QString to = r.identity.id();
    // Without a mailbox key nothing can be sealed.
    run(n.node->sendText(to, "chưa biết khóa"));
    EXPECT_TRUE(putsTo(h, 300).empty());

    knowMailboxOf(n, r.identity);
    const qint64 now = clock::nowMs();
    if (const ChatList *sent = n.store->chats.find(to))
        for (const ChatItem &i : ChatList(*sent)) n.store->remove(to, i.id);
    const auto add = [&](const QString &name, auto change) {
        ChatItem i;
        i.id = uuid();
        i.peer = to;
        i.out = true;
        i.ts = now - 1000;
        i.text = name;
        i.status = MessageStatus::pending;
        change(i);
        n.store->add(i);
        return i.id;
    };
    // 8192 letters of three UTF-8 bytes: well within a text, too large sealed.
    const QString wide(8192, QChar(0x1EBF));
    ASSERT_GT(SealedMessage::ciphertextChars(Json {{"id", uuid().toStdString()}, {"ts", now}, {"text", wide.toStdString()}}),
              SealedMessage::kMaxCiphertextChars);
    const QString young = add("mới", [](ChatItem &) {});
    add("cũ", [&](ChatItem &i) { i.ts = now - RelayMailbox::kMaxAgeMs - 1; });
    add("tệp", [](ChatItem &i) { i.file = FileInfo {}; });
    add("recall:x", [](ChatItem &i) { i.system = true; });
    add("đã gửi", [](ChatItem &i) { i.status = MessageStatus::sent; });
    add("đến", [](ChatItem &i) { i.out = false; });
    add(wide, [](ChatItem &) {});
    run(NodeTestAccess::relay(*n.node)._relayPendingTo(to));
    const auto got = putsTo(h);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*jsonText(got[0], "id"), young);
    EXPECT_TRUE(SealedMessage::isWellFormed(got[0]));
}

// A sends to C while C is away; B and D hold it. C comes back meeting only B, then D; A comes
// back last and delivers its own copy.
TEST(RelayTrip, HeldByTwoDeliveredOnceDroppedByEach)
{
    const quint16 off = privateDiscoveryPort();
    NodeBox a("A", off, false), b("B", off, false), c("C", off, false), d("D", off, false);
    run(c.node->connectTo("127.0.0.1", a.node->port())); // A learns C's mailbox key
    ASSERT_TRUE(waitFor([&] { return a.node->peer(c.id()) && a.node->peer(c.id())->contact->mbox; }));
    run(c.node->stop());
    ASSERT_TRUE(waitFor([&] { return !a.node->peer(c.id())->connected(); }, 5000));
    run(b.node->connectTo("127.0.0.1", a.node->port()));
    run(d.node->connectTo("127.0.0.1", a.node->port()));
    ASSERT_TRUE(waitFor([&] { return a.node->peer(b.id())->connected() && a.node->peer(d.id())->connected(); }));

    const ChatItem sent = run(a.node->sendText(c.id(), "Họp lúc 3 giờ"));
    ASSERT_TRUE(waitFor([&] { return queueOf(b, c.id()) && queueOf(d, c.id()); }));
    EXPECT_EQ(queueOf(b, c.id())->size(), 1u);
    EXPECT_EQ(queueOf(d, c.id())->size(), 1u);
    run(a.node->stop());

    c.restart();
    run(c.node->connectTo("127.0.0.1", b.node->port()));
    ASSERT_TRUE(waitFor([&] { return !queueOf(b, c.id()); }));
    auto got = c.node->messages(a.id());
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].id, sent.id);
    EXPECT_EQ(got[0].text, QString("Họp lúc 3 giờ"));
    EXPECT_EQ(got[0].ts, sent.ts);

    // D's copy outlives D's restart, and goes once C has met D.
    d.restart();
    ASSERT_TRUE(queueOf(d, c.id()));
    ASSERT_EQ(heldFor(d, c.id()).size(), 1u);
    EXPECT_TRUE(SealedMessage::isWellFormed(heldFor(d, c.id()).front()));
    run(c.node->connectTo("127.0.0.1", d.node->port()));
    ASSERT_TRUE(waitFor([&] { return !queueOf(d, c.id()); }));
    EXPECT_EQ(c.node->messages(a.id()).size(), 1);

    a.restart();
    EXPECT_EQ(a.node->store().findForUpdate(c.id(), sent.id)->status, MessageStatus::pending);
    run(c.node->connectTo("127.0.0.1", a.node->port()));
    ASSERT_TRUE(waitFor([&] { return a.node->store().findForUpdate(c.id(), sent.id)->status == MessageStatus::delivered; }));
    EXPECT_EQ(c.node->messages(a.id()).size(), 1);
    EXPECT_EQ(c.node->unread(a.id()), 1);
}

} // namespace
