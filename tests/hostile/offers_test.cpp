// Strangers flooding a node with call and file offers over real channels: only a few ring or
// become items, while a colleague's call rings and its file arrives.
#include "counting_disk.h"
#include "hostile_fixture.h"
#include "node_test_access.h"

#include <map>

using namespace palvero;
using namespace palvero::test;

namespace {

const QString kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";

// A throwaway identity on its own TCP connection, counting what the node answers.
struct Stranger {
    Identity identity = Identity::generate("x");
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<std::map<std::string, int>> heard = std::make_shared<std::map<std::string, int>>();

    explicit Stranger(ChatNode &node)
    {
        channel = strangerChannel(node, identity);
        if (!channel) return;
        countAnswers(channel, heard);
    }
    const QString &id() const { return identity.id(); }
    void send(const Json &m) { run(channel->sendJson(m)); }
    int got(const char *type) const { return heard->count(type) ? heard->at(type) : 0; }
    // The node has handled all that was sent: it answers a ping after what came before it.
    bool settled()
    {
        const int pongs = got("pong");
        send({{"t", "ping"}});
        return waitFor([&] { return got("pong") > pongs; });
    }
};

Json fileOffer(const char *name) { return {{"t", "file-offer"}, {"fid", uuid().toStdString()}, {"ts", 0}, {"name", name}, {"size", 100}}; }

// The victim and a colleague it knows, connected over TCP.
struct Office {
    std::vector<CallEvent> events; // first: the nodes still emit while they stop
    quint16 off = privateDiscoveryPort();
    NodeBox victim {"Nạn nhân", off, false}, colleague {"Lan", off, false};

    Office()
    {
        QObject::connect(victim.node.get(), &ChatNode::callEvents, [this](const CallEvent &e) { events.push_back(e); });
        victim.node->addContact(colleague.id(), "Lan");
        run(colleague.node->connectTo("127.0.0.1", victim.node->port()));
        EXPECT_TRUE(waitFor([&] { return victim.node->peer(colleague.id()) && victim.node->peer(colleague.id())->connected(); }));
    }
    std::vector<std::unique_ptr<Stranger>> strangers(int n)
    {
        std::vector<std::unique_ptr<Stranger>> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(std::make_unique<Stranger>(*victim.node));
            EXPECT_TRUE(out.back()->channel);
        }
        EXPECT_TRUE(waitFor([&] {
            return std::all_of(out.begin(), out.end(), [&](const auto &s) { return victim.node->peer(s->id()) != nullptr; });
        }));
        for (const auto &s : out) EXPECT_TRUE(victim.node->isStranger(s->id()));
        return out;
    }
    int rings() const
    {
        return int(std::count_if(events.begin(), events.end(), [](const CallEvent &e) { return e.kind == CallEventKind::incoming; }));
    }
    int items(const std::vector<std::unique_ptr<Stranger>> &from) const
    {
        int n = 0;
        for (const auto &s : from) n += int(victim.node->messages(s->id()).size());
        return n;
    }
    // The colleague calls and sends its offer as its controller would; true when the victim rings for it.
    std::shared_ptr<CallSession> colleagueCalls()
    {
        auto s = run(colleague.node->startCall(victim.id(), CallMedia::audio));
        if (!s) return s;
        run(colleague.node->sendCallSignal(CallMessages::offer(s->cid, CallMedia::audio, kSdp)));
        return s;
    }
};

Json offer(const QString &cid) { return CallMessages::offer(cid, CallMedia::audio, kSdp); }

TEST(HostileOffers, AThousandCallsFromStrangersRingAFewTimesAndAColleagueStillRings)
{
    ManualClock time(palvero::clock::nowMs()); // the allowances refill only when the test says so
    Office o;
    auto strangers = o.strangers(4);
    const OfferPace &pace = NodeTestAccess::calls(*o.victim.node).strangerRings;
    auto flood = [&](int rounds) {
        for (int i = 0; i < rounds; ++i)
            for (auto &s : strangers) {
                const QString cid = uuid();
                s->send(offer(cid));
                s->send(CallMessages::end(cid, CallEndReason::missed));
            }
    };
    auto answered = [&] {
        int n = 0;
        for (auto &s : strangers) n += s->got("call-busy") + s->got("call-ring");
        return n;
    };
    flood(125);
    ASSERT_TRUE(waitFor([&] { return answered() >= 500; }, 30000));
    // Halfway the colleague calls: its call rings, and the rest of the flood cannot take its place.
    auto call = o.colleagueCalls();
    ASSERT_TRUE(call);
    ASSERT_TRUE(waitFor([&] { return o.victim.node->currentCall() && o.victim.node->currentCall()->cid == call->cid; }));
    flood(125);
    ASSERT_TRUE(waitFor([&] { return answered() >= 1000; }, 30000));
    EXPECT_EQ(o.victim.node->currentCall()->cid, call->cid);
    EXPECT_EQ(o.victim.node->currentCall()->state, CallState::ringing);
    EXPECT_EQ(call->state, CallState::calling); // never "busy"

    const int strangerRings = o.rings() - 1;
    EXPECT_EQ(strangerRings, pace.total);
    EXPECT_EQ(o.items(strangers), strangerRings);
    for (auto &s : strangers) {
        EXPECT_LE(s->got("call-ring"), pace.perPeer);
        EXPECT_LE(int(o.victim.node->messages(s->id()).size()), pace.perPeer);
    }

    // A minute later a stranger may ring again.
    o.victim.node->endCall();
    ASSERT_TRUE(waitFor([&] { return call->ended(); }));
    time.set(time.now + 60'000);
    const int before = o.rings();
    strangers[0]->send(offer(uuid()));
    ASSERT_TRUE(waitFor([&] { return o.rings() == before + 1; }));
}

TEST(HostileOffers, AColleagueCallTakesThePlaceOfAStrangersRingingCall)
{
    Office o;
    auto strangers = o.strangers(1);
    Stranger &s = *strangers[0];
    const QString theirs = uuid();
    s.send(offer(theirs));
    ASSERT_TRUE(waitFor([&] { return o.victim.node->currentCall() && o.victim.node->currentCall()->cid == theirs; }));

    auto call = o.colleagueCalls();
    ASSERT_TRUE(call);
    // The colleague hears a ring, never "busy"; the stranger hears "busy" for its call.
    ASSERT_TRUE(waitFor([&] { return o.victim.node->currentCall() && o.victim.node->currentCall()->cid == call->cid; }));
    EXPECT_EQ(o.victim.node->currentCall()->state, CallState::ringing);
    ASSERT_TRUE(waitFor([&] { return s.got("call-busy") == 1; }));
    EXPECT_FALSE(call->ended());
    EXPECT_EQ(call->state, CallState::calling);
    // What the user missed stays in the stranger's conversation.
    const auto missed = o.victim.node->messages(s.id());
    ASSERT_EQ(missed.size(), 1);
    EXPECT_EQ(*missed[0].text, "Cuộc gọi thoại · bạn đã bỏ lỡ");
    EXPECT_EQ(o.victim.node->unread(s.id()), 1);

    // The other way round the stranger is the one that hears "busy".
    o.victim.node->acceptCall();
    const QString later = uuid();
    s.send(offer(later));
    ASSERT_TRUE(waitFor([&] { return s.got("call-busy") == 2; }));
    EXPECT_EQ(o.victim.node->currentCall()->cid, call->cid);
    EXPECT_EQ(o.victim.node->messages(s.id()).size(), 1);
}

TEST(HostileOffers, FifteenHundredFileOffersBecomeAFewItemsAndAColleaguesFileArrives)
{
    ManualClock time(palvero::clock::nowMs());
    Office o;
    const OfferPace &pace = NodeTestAccess::files(*o.victim.node).strangerOffers;
    // A few throwaway identities with a hundred offers each, then two hundred fresh ones with
    // five each, one after another (the node keeps only so many strangers' channels open).
    auto few = o.strangers(5);
    for (int i = 0; i < 100; ++i)
        for (auto &s : few) s->send(fileOffer("a.pdf"));
    for (auto &s : few) ASSERT_TRUE(s->settled());
    std::vector<std::unique_ptr<Stranger>> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(std::make_unique<Stranger>(*o.victim.node));
        Stranger &s = *many.back();
        ASSERT_TRUE(s.channel);
        for (int k = 0; k < 5; ++k) s.send(fileOffer("b.pdf"));
        ASSERT_TRUE(s.settled());
        EXPECT_TRUE(o.victim.node->isStranger(s.id()));
    }
    auto refused = [&](const auto &group) {
        int n = 0;
        for (auto &s : group) n += s->got("file-cancel");
        return n;
    };
    // Each offer became an item or was refused; a few became items.
    EXPECT_EQ(o.items(few) + o.items(many) + refused(few) + refused(many), 1500);
    EXPECT_EQ(o.items(few) + o.items(many), pace.total);
    for (auto &s : few) EXPECT_LE(int(o.victim.node->messages(s->id()).size()), pace.perPeer);
    EXPECT_LE(NodeTestAccess::files(*o.victim.node).strangerOffers.tracked(), 2 * pace.total);

    const QString path = writeFile(o.colleague.dir.filePath("report.pdf"), "bao cao");
    const ChatItem sentFile = run(o.colleague.node->sendFile(o.victim.id(), path));
    ASSERT_TRUE(waitFor([&] { return stateIs(*o.victim.node, o.colleague.id(), sentFile.id, FileState::offered); }));
    EXPECT_EQ(o.victim.node->unread(o.colleague.id()), 1);
}

TEST(HostileOffers, OfferPaceAllowances)
{
    // Each stranger gets `perPeer` at once and one more every window / perPeer; all of them
    // together `total`, refilled the same way.
    OfferPace pace(3, 5, 60'000);
    const qint64 t0 = 1'000'000;
    struct Step {
        const char *peer;
        qint64 at;
        bool allowed;
    };
    const std::vector<Step> steps {
        {"a", t0, true}, {"a", t0, true}, {"a", t0, true}, {"a", t0, false}, // a's own three
        {"b", t0, true}, {"b", t0, true}, {"c", t0, false},                  // five in all
        {"a", t0 + 12'000, false},                                            // the total has one again, a not yet
        {"c", t0 + 12'000, true}, {"c", t0 + 12'000, false},
        {"a", t0 + 20'000, false},                                            // a has one again, the total not yet
        {"a", t0 + 24'000, true},
        {"b", t0 + 60'000, true}, {"b", t0 + 60'000, true}, {"b", t0 + 60'000, true}, {"c", t0 + 60'000, false},
    };
    for (const Step &s : steps)
        EXPECT_EQ(pace.allow(QString::fromLatin1(s.peer), s.at), s.allowed) << s.peer << " at +" << (s.at - t0);
    // One-off strangers are forgotten once their allowance has filled up again.
    OfferPace wide(3, 10, 60'000);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(wide.allow(QString::number(i), t0 + i * 6'000));
        EXPECT_LE(wide.tracked(), wide.total + 1);
    }
}

} // namespace
