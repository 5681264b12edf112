// A peer's channel replaced by another (a reconnect, or the loser of two opened at once): what the
// peer still sends on the old one before it learns of the other is read and acted on, each kind once.
#include "node_fixture.h"
#include "signed_messages.h"

using namespace palvero;
using namespace palvero::test;

namespace {

int countOf(const QList<ChatItem> &items, const QString &id)
{
    return int(std::count_if(items.begin(), items.end(), [&](const ChatItem &i) { return i.id == id; }));
}

TEST(ChannelRace, WhatWasSentOnTheReplacedChannelArrivesOnce)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const Identity peer = Identity::generate("Chị Mai");
    const Identity away = Identity::generate("Anh Tú"); // left a sealed text with the peer
    n.node->addContact(peer.id(), "Chị Mai");
    n.node->addContact(away.id(), "Anh Tú");
    MemberMap members;
    members.insert(peer.id(), "Chị Mai");
    members.insert(n.id(), "N");
    const Group group = Group::create(peer, uuid(), "Phòng", peer.id(), members, 1);
    const QString text = uuid(), fid = uuid(), sealed = uuid();
    const Json post = gmsgBody(group.id, peer.id(), "cả nhóm");
    const QString postId = toQString(post["id"]);
    const std::vector<Json> sent {
        {{"t", "msg"}, {"id", text.toStdString()}, {"text", "chào"}},
        ginfoOf(group),
        gmsgOf(signBody(peer, post, "palvero-gmsg-v1\n")),
        {{"t", "file-offer"}, {"fid", fid.toStdString()}, {"ts", clock::nowMs()}, {"name", "bao-cao.pdf"}, {"size", 1000}},
        {{"t", "relay-deliver"}, {"env", sealText(away, n.identity, sealed, "gửi khi vắng")}},
    };
    // The second channel takes over while the peer, not knowing it yet, still sends on the first.
    auto first = std::make_unique<TestPeer>(*n.node, false, peer);
    TestPeer second(*n.node, false, peer);
    for (const Json &m : sent) first->send(m);
    const auto arrived = [&] {
        const auto g = n.node->group(group.id);
        return countOf(n.node->messages(peer.id()), text) == 1 && countOf(n.node->messages(peer.id()), fid) == 1 && g &&
               countOf(n.node->messages(group.conversationId()), postId) == 1 && countOf(n.node->messages(away.id()), sealed) == 1;
    };
    EXPECT_TRUE(waitFor(arrived, 5000)) << "text " << countOf(n.node->messages(peer.id()), text)
                                        << ", file " << countOf(n.node->messages(peer.id()), fid) << ", group "
                                        << n.node->group(group.id).has_value() << ", post "
                                        << countOf(n.node->messages(group.conversationId()), postId) << ", sealed "
                                        << countOf(n.node->messages(away.id()), sealed);
    EXPECT_EQ(n.node->messages(peer.id()).size(), 2); // the text and the file, nothing twice
    // The node talks on the new channel; the old one is closed once read out.
    const auto answersOnSecond = [&] {
        second.send({{"t", "ping"}});
        while (const auto m = second.receive(2000))
            if ((*m)["t"] == "pong") return true; // past what the node says after connecting
        return false;
    };
    EXPECT_TRUE(answersOnSecond());
    EXPECT_TRUE(waitFor([&] { return first->theirs->closed(); }, ChatNode::kRetireMs + 2000));
    // Sent again on the new channel, as a peer that could not tell what got through: still once.
    for (const Json &m : sent) second.send(m);
    EXPECT_TRUE(answersOnSecond());
    EXPECT_TRUE(arrived());
    EXPECT_EQ(n.node->messages(peer.id()).size(), 2);
}

// A peer opening channel after channel (a host churning connections) never has more than one old
// channel of it kept open besides the one in use.
TEST(ChannelRace, OnlyOneReplacedChannelIsKeptOpenAtATime)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const Identity peer = Identity::generate("Vội");
    std::vector<std::unique_ptr<TestPeer>> channels;
    for (int i = 0; i < 20; ++i) channels.push_back(std::make_unique<TestPeer>(*n.node, false, peer));
    waitFor([] { return false; }, 50);
    int open = 0;
    for (const auto &c : channels) open += c->theirs->closed() ? 0 : 1;
    EXPECT_EQ(open, 2);
    EXPECT_FALSE(channels.back()->theirs->closed());
}

} // namespace

// The budget a receiver keeps for each peer (600 at once, 10 a second), counted as the receiver
// counts it: whole seconds, the remainder lost at each refill.
struct ReceiverBudget {
    int tokens = 600;
    qint64 at = 0;
    bool spend(qint64 now)
    {
        if (!at) at = now;
        const qint64 seconds = (now - at) / 1000;
        if (seconds >= 1) {
            tokens = int(std::min<qint64>(600, tokens + seconds * 10));
            at = now;
        }
        if (tokens < 1) return false;
        --tokens;
        return true;
    }
};

// A long outbox after an absence goes out within what the receiver accepts: every text arrives
// and none is dropped at the other end to wait for the next retry.
TEST(Outbox, ALongOutboxStaysWithinThePeersBudget)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    const Identity peer = Identity::generate("Chị Mai");
    n.node->addContact(peer.id(), "Chị Mai");
    const int texts = 640;
    for (int i = 0; i < texts; ++i) run(n.node->sendText(peer.id(), QString("tin %1").arg(i)));
    TestPeer back(*n.node, false, peer);
    // Counted as each message arrives.
    struct Seen {
        ReceiverBudget budget;
        QSet<QString> texts;
        int dropped = 0;
    };
    auto seen = std::make_shared<Seen>();
    [](std::shared_ptr<SecureChannel> ch, std::shared_ptr<Seen> seen) -> QCoro::Task<void> {
        try {
            while (auto m = co_await ch->next()) {
                if (!m->isJson()) continue;
                if (!seen->budget.spend(clock::nowMs())) ++seen->dropped;
                else if ((*m->json)["t"] == "msg") seen->texts.insert(toQString((*m->json)["id"]));
            }
        } catch (...) {
        }
    }(back.ours, seen);
    QElapsedTimer took;
    took.start();
    waitFor([&] { return seen->texts.size() == texts; }, 60000);
    const auto &arrived = seen->texts;
    const int dropped = seen->dropped;
    EXPECT_EQ(arrived.size(), texts);
    EXPECT_EQ(dropped, 0);
    std::printf("%d texts in %.1f s\n", texts, double(took.elapsed()) / 1000.0);
}
