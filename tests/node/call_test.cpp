// Call signalling between nodes: the messages a node accepts, the states both sides go through,
// simultaneous calls, time-outs, and the summary each conversation keeps.
#include "node_fixture.h"
#include "node_test_access.h"

using namespace palvero;
using namespace palvero::test;

namespace {

const QString kCid = "0b7e2a44-5f0c-4d6e-9a3b-2c1d0e9f8a76";
const QString kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n";

// The condition never holds, so waitFor runs for the whole of `ms` while the nodes go on handling
// events. It is for checks that nothing more happens.
void pause(int ms) { waitFor([] { return false; }, ms); }

// Builds the raw JSON instead of using CallMessages::offer, so that a test can put in values a
// proper sender would not. The defaults make a valid offer, and replacing one argument gives a
// message with a single fault.
Json offerMsg(const QString &cid = kCid, const char *media = "audio", const QString &sdp = kSdp)
{
    return Json {{"t", "call-offer"}, {"cid", cid.toStdString()}, {"media", media}, {"sdp", sdp.toStdString()}};
}

TEST(CallMessages, WellFormedness)
{
    struct Case {
        const char *name;
        Json message;
        bool ok;
    };
    const std::string cid = kCid.toStdString();
    const std::string ice = "candidate:1 1 UDP 2122252543 10.0.0.2 40000 typ host";
    // The long rows sit on the limits. "v=0" is 3 characters, so 32765 more make 32768, which is
    // accepted, and 32766 make 32769, which is not. "candidate:" is 10 characters, so 1015 digits
    // make 1025, one row that must be refused. An idx runs from 0 to 15 and a mid has up to 16
    // characters; for both, null counts the same as leaving the field out.
    const std::vector<Case> cases {
        {"offer", offerMsg(), true},
        {"video offer", offerMsg(kCid, "video"), true},
        {"offer, unknown media", offerMsg(kCid, "screen"), false},
        {"offer, sdp not starting with v=0", offerMsg(kCid, "audio", "o=- 1 1"), false},
        {"offer, sdp at the limit", offerMsg(kCid, "audio", "v=0" + QString(32765, 'x')), true},
        {"offer, sdp over the limit", offerMsg(kCid, "audio", "v=0" + QString(32766, 'x')), false},
        {"offer, sdp a number", Json {{"t", "call-offer"}, {"cid", cid}, {"media", "audio"}, {"sdp", 0}}, false},
        {"offer, cid upper case", offerMsg(kCid.toUpper()), false},
        {"offer, cid missing", Json {{"t", "call-offer"}, {"media", "audio"}, {"sdp", "v=0"}}, false},
        {"answer", Json {{"t", "call-answer"}, {"cid", cid}, {"sdp", "v=0"}}, true},
        {"answer without sdp", Json {{"t", "call-answer"}, {"cid", cid}}, false},
        {"ice", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"mid", "0"}, {"idx", 0}}, true},
        {"ice, a= form, no mid or idx", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", "a=" + ice}}, true},
        {"ice, null mid and idx", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"mid", nullptr}, {"idx", nullptr}}, true},
        {"ice, idx 15", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"idx", 15}}, true},
        {"ice, idx 16", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"idx", 16}}, false},
        {"ice, idx -1", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"idx", -1}}, false},
        {"ice, idx 1.5", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"idx", 1.5}}, false},
        {"ice, 16-character mid", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"mid", std::string(16, 'm')}}, true},
        {"ice, 17-character mid", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"mid", std::string(17, 'm')}}, false},
        {"ice, mid a number", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ice}, {"mid", 0}}, false},
        {"ice, not a candidate", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", "host 10.0.0.2"}}, false},
        {"ice, empty", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", ""}}, false},
        {"ice, 1025 characters", Json {{"t", "call-ice"}, {"cid", cid}, {"cand", "candidate:" + std::string(1015, '1')}}, false},
        {"state", Json {{"t", "call-state"}, {"cid", cid}, {"mic", false}, {"cam", true}}, true},
        {"state, mic as a number", Json {{"t", "call-state"}, {"cid", cid}, {"mic", 0}, {"cam", true}}, false},
        {"state, cam missing", Json {{"t", "call-state"}, {"cid", cid}, {"mic", true}}, false},
        {"ring", Json {{"t", "call-ring"}, {"cid", cid}}, true},
        {"busy", Json {{"t", "call-busy"}, {"cid", cid}}, true},
        {"end", Json {{"t", "call-end"}, {"cid", cid}, {"why", "declined"}}, true},
        {"end without why", Json {{"t", "call-end"}, {"cid", cid}}, true},
        {"end, why a number", Json {{"t", "call-end"}, {"cid", cid}, {"why", 3}}, false},
        {"other type", Json {{"t", "call-hold"}, {"cid", cid}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallMessages::isWellFormed(c.message), c.ok);
    }
}

TEST(CallMessages, ReasonsAndSummaries)
{
    // Names are matched exactly, so "Declined" with a capital is as unknown as "nonsense", and
    // what is unknown becomes a plain hang-up. isWellFormed already refuses a number as the
    // reason, yet reasonFromName must still give an answer for 7 rather than throw.
    for (const auto &[why, reason] : std::vector<std::pair<Json, CallEndReason>> {
             {"declined", CallEndReason::declined}, {"cancelled", CallEndReason::cancelled}, {"timeout", CallEndReason::timeout},
             {"Declined", CallEndReason::hangUp}, {"nonsense", CallEndReason::hangUp}, {7, CallEndReason::hangUp}, {nullptr, CallEndReason::hangUp}})
        EXPECT_EQ(CallMessages::reasonFromName(Json {{"t", "call-end"}, {"why", why}}), reason) << why.dump();

    struct Case {
        CallMedia media;
        CallEndReason reason;
        bool outgoing;
        const char *text;
    };
    // The wording depends on who placed the call as well as on the reason: declined reads "bị từ
    // chối" (was declined) for the caller and "bạn đã từ chối" (you declined) for the one called.
    const std::vector<Case> cases {
        {CallMedia::audio, CallEndReason::declined, true, "Cuộc gọi thoại · bị từ chối"},
        {CallMedia::audio, CallEndReason::declined, false, "Cuộc gọi thoại · bạn đã từ chối"},
        {CallMedia::video, CallEndReason::busy, true, "Cuộc gọi video · máy bên kia đang bận"},
        {CallMedia::video, CallEndReason::missed, true, "Cuộc gọi video · không trả lời"},
        {CallMedia::video, CallEndReason::missed, false, "Cuộc gọi video · bạn đã bỏ lỡ"},
        {CallMedia::audio, CallEndReason::timeout, false, "Cuộc gọi thoại · không kết nối được"},
        {CallMedia::audio, CallEndReason::failed, true, "Cuộc gọi thoại · lỗi kết nối"},
        {CallMedia::audio, CallEndReason::hangUp, true, "Cuộc gọi thoại · đã hủy"},
        {CallMedia::audio, CallEndReason::cancelled, false, "Cuộc gọi thoại · bị hủy"},
    };
    for (const Case &c : cases) {
        // These sessions have no connectedAt, so the summary names the reason. A hang-up before
        // the connection therefore reads "đã hủy" (cancelled), while the same reason gives a
        // duration in the rows further down.
        CallSession s;
        s.media = c.media;
        s.endReason = c.reason;
        EXPECT_EQ(callSummary(s, c.outgoing), QString::fromUtf8(c.text));
    }
    ManualClock clock(1'000'000);
    CallSession s;
    s.media = CallMedia::video;
    s.endReason = CallEndReason::hangUp;
    // Durations are cut to whole seconds, so 9,999 ms is 9 seconds, and they have no hours:
    // 3,725,000 ms is 3,725 seconds, or 62 minutes and 5 seconds.
    for (const auto &[ms, text] : std::vector<std::pair<qint64, const char *>> {
             {9'999, "Cuộc gọi video · 9 giây"}, {59'000, "Cuộc gọi video · 59 giây"}, {60'000, "Cuộc gọi video · 1 phút 0 giây"},
             {75'000, "Cuộc gọi video · 1 phút 15 giây"}, {3'725'000, "Cuộc gọi video · 62 phút 5 giây"}}) {
        // The start is moved back from a fixed now. In the last row it becomes 1,000,000 -
        // 3,725,000 = -2,725,000, so callSummary must not take a negative start for a call that
        // never connected.
        s.connectedAt = clock.now - ms;
        EXPECT_EQ(callSummary(s, true), QString::fromUtf8(text));
    }
    // The first id is the one asked about, and it yields when it is the larger of the two. Two
    // nodes that compare the same pair from their own side thus get opposite answers and need no
    // message to agree on which call stays.
    EXPECT_FALSE(shouldYieldToIncomingCall("aa", "ab"));
    EXPECT_TRUE(shouldYieldToIncomingCall("ab", "aa"));
}

// Two connected nodes with every call event each one emits.
struct CallPair {
    std::vector<CallEvent> ea, eb; // first: the nodes still emit while they stop
    // Must stay above the nodes: members are initialised in the order of their declaration, and
    // both nodes take this port.
    quint16 off = privateDiscoveryPort();
    NodeBox a {"A", off, false}, b {"B", off, false};
    CallPair()
    {
        // The handlers are attached before the nodes are connected, so the lists hold call events
        // from the very first one.
        QObject::connect(a.node.get(), &ChatNode::callEvents, [this](const CallEvent &e) { ea.push_back(e); });
        QObject::connect(b.node.get(), &ChatNode::callEvents, [this](const CallEvent &e) { eb.push_back(e); });
        run(b.node->connectTo("127.0.0.1", a.node->port()));
        // connectTo finishes on b's side, which does not say that a has the channel yet. The tests
        // place their calls from a, so it is a's view that is awaited.
        EXPECT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->connected(); }));
    }
    // Looks at the whole list so far, so an old event of the same kind also counts. A test that
    // needs a new one has to clear the list or count.
    static bool has(const std::vector<CallEvent> &events, CallEventKind kind)
    {
        return std::any_of(events.begin(), events.end(), [&](const CallEvent &e) { return e.kind == kind; });
    }
    // Searches from the newest event back and gives null when there is none. The pointer leads
    // into the vector and may dangle once another event is added, so read it before waiting again.
    static const CallEvent *last(const std::vector<CallEvent> &events, CallEventKind kind)
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == kind) return &*it;
        return nullptr;
    }
    // A calls B and sends the offer, as A's controller does once its media is ready.
    std::shared_ptr<CallSession> call(CallMedia media = CallMedia::audio)
    {
        // startCall creates the session and the offer goes out separately. The wait below then
        // covers both directions: b has the incoming call and its ring has come back to a, so
        // tests can act on either node right after this returns.
        auto s = run(a.node->startCall(b.id(), media));
        EXPECT_TRUE(s);
        // EXPECT_TRUE records the failure but goes on, so this keeps a null session from being
        // used for the offer. Callers get the null and can assert on it.
        if (!s) return s;
        run(a.node->sendCallSignal(CallMessages::offer(s->cid, media, kSdp)));
        EXPECT_TRUE(waitFor([&] { return has(eb, CallEventKind::incoming) && has(ea, CallEventKind::ringing); }));
        return s;
    }
    // Gives an empty string both for an empty conversation and for a last item without text.
    static QString lastText(ChatNode &n, const QString &conv)
    {
        const auto items = n.messages(conv);
        return items.isEmpty() || !items.last().text ? QString() : *items.last().text;
    }
};

TEST(CallSignalling, ConnectedCallFromOfferToSummary)
{
    // The fake clock stands still until it is set, so the time spent waiting in this test does not
    // enter the call's duration.
    ManualClock clock(5'000'000'000);
    CallPair p;
    auto s = p.call(CallMedia::video);
    ASSERT_TRUE(s);
    // The caller stays in calling even though the ring has come back; ringing is the state of the
    // side being called.
    EXPECT_EQ(s->state, CallState::calling);
    const CallEvent *incoming = CallPair::last(p.eb, CallEventKind::incoming);
    EXPECT_EQ(incoming->sdp, kSdp);
    // The session is held here because the node drops its current call at the end, and the test
    // still reads the end reason from it afterwards.
    auto theirs = p.b.node->currentCall();
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->cid, s->cid);
    EXPECT_TRUE(theirs->isIncoming);
    EXPECT_EQ(theirs->media, CallMedia::video);
    EXPECT_EQ(theirs->state, CallState::ringing);
    EXPECT_TRUE(p.a.node->isKnown(p.b.id()));

    // Accepting changes b's own state at once. a learns of it from the answer sent next, which is
    // why that part needs a wait.
    p.b.node->acceptCall();
    EXPECT_EQ(theirs->state, CallState::active);
    EXPECT_TRUE(CallPair::has(p.eb, CallEventKind::accepted));
    run(p.b.node->sendCallSignal(CallMessages::answer(s->cid, "v=0 answer")));
    ASSERT_TRUE(waitFor([&] { return CallPair::has(p.ea, CallEventKind::answered); }));
    EXPECT_EQ(CallPair::last(p.ea, CallEventKind::answered)->sdp, "v=0 answer");
    EXPECT_EQ(s->state, CallState::active);

    // One candidate carries mid and idx and the other has neither. The missing values must arrive
    // as missing, not as an empty text or 0, since 0 is a valid idx.
    run(p.b.node->sendCallSignal(CallMessages::ice(s->cid, "candidate:1 1 UDP 1 127.0.0.1 5000 typ host", "0", 0)));
    run(p.a.node->sendCallSignal(CallMessages::ice(s->cid, "candidate:2 1 UDP 1 127.0.0.1 5001 typ host", std::nullopt, std::nullopt)));
    ASSERT_TRUE(waitFor([&] { return CallPair::has(p.ea, CallEventKind::candidate) && CallPair::has(p.eb, CallEventKind::candidate); }));
    const CallEvent *ca = CallPair::last(p.ea, CallEventKind::candidate);
    EXPECT_EQ(ca->cand, "candidate:1 1 UDP 1 127.0.0.1 5000 typ host");
    EXPECT_EQ(ca->mid, "0");
    EXPECT_EQ(ca->idx, 0);
    const CallEvent *cb = CallPair::last(p.eb, CallEventKind::candidate);
    EXPECT_FALSE(cb->mid);
    EXPECT_FALSE(cb->idx);

    // Fixes the start of the duration on both sides, so it has to come before the clock is moved.
    // Without it the summaries would name a reason instead of a length.
    p.a.node->markCallConnected();
    p.b.node->markCallConnected();
    // The first argument is the camera and the second the microphone, as the checks on a's session
    // show: cam becomes false and mic stays true. The session thus holds the state of the other
    // side's devices.
    p.b.node->sendCallState(false, true);
    ASSERT_TRUE(waitFor([&] { return CallPair::has(p.ea, CallEventKind::peerState); }));
    EXPECT_FALSE(s->cam);
    EXPECT_TRUE(s->mic);

    // 75 seconds pass in one step, which both summaries must show as 1 minute 15 seconds.
    clock.set(clock.now + 75'000);
    p.a.node->endCall();
    EXPECT_EQ(s->endReason, CallEndReason::hangUp);
    EXPECT_FALSE(p.a.node->currentCall());
    ASSERT_TRUE(waitFor([&] { return !p.b.node->currentCall(); }));
    EXPECT_EQ(theirs->endReason, CallEndReason::hangUp);
    EXPECT_EQ(CallPair::lastText(*p.a.node, p.b.id()), "Cuộc gọi video · 1 phút 15 giây");
    EXPECT_EQ(CallPair::lastText(*p.b.node, p.a.id()), "Cuộc gọi video · 1 phút 15 giây");
    // The summary is a system item in each conversation. Its direction follows who placed the
    // call, so it is outgoing for a and incoming for b, and a call that was connected adds nothing
    // to b's unread count.
    const ChatItem last = p.a.node->messages(p.b.id()).last();
    EXPECT_TRUE(last.system);
    EXPECT_TRUE(last.out);
    EXPECT_FALSE(p.b.node->messages(p.a.id()).last().out);
    EXPECT_EQ(p.b.node->unread(p.a.id()), 0);
    // The peer's end is not answered with another end.
    EXPECT_EQ(std::count_if(p.ea.begin(), p.ea.end(), [](const CallEvent &e) { return e.kind == CallEventKind::ended; }), 1);
}

TEST(CallSignalling, EndingsOnBothSides)
{
    struct Case {
        const char *name;
        std::function<void(CallPair &)> act;
        const char *callerText, *calleeText;
        int calleeUnread;
        int callerRingMs = 45'000;
    };
    const std::vector<Case> cases {
        {"callee declines", [](CallPair &p) { p.b.node->endCall(); },
         "Cuộc gọi thoại · bị từ chối", "Cuộc gọi thoại · bạn đã từ chối", 0},
        {"caller gives up", [](CallPair &p) { p.a.node->endCall(); },
         "Cuộc gọi thoại · đã hủy", "Cuộc gọi thoại · bị hủy", 0},
        {"nobody answers", [](CallPair &) {}, "Cuộc gọi thoại · không trả lời", "Cuộc gọi thoại · bạn đã bỏ lỡ", 1, 200},
        {"media never connects", [](CallPair &p) {
             NodeTestAccess::calls(*p.a.node).connectTimeoutMs = 200;
             NodeTestAccess::calls(*p.b.node).connectTimeoutMs = 60'000;
             p.b.node->acceptCall();
             run(p.b.node->sendCallSignal(CallMessages::answer(p.b.node->currentCall()->cid, "v=0")));
         },
         "Cuộc gọi thoại · lỗi kết nối", "Cuộc gọi thoại · lỗi kết nối", 0},
        {"callee is blocked by the caller", [](CallPair &p) { run(p.a.node->block(p.b.id())); },
         "Cuộc gọi thoại · bị từ chối", "Cuộc gọi thoại · bạn đã từ chối", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CallPair p;
        std::vector<ChatItem> notified;
        QObject::connect(p.b.node.get(), &ChatNode::incoming, [&](const ChatItem &i) { notified.push_back(i); });
        NodeTestAccess::calls(*p.a.node).ringTimeoutMs = c.callerRingMs;
        ASSERT_TRUE(p.call());
        c.act(p);
        ASSERT_TRUE(waitFor([&] { return !p.a.node->currentCall() && !p.b.node->currentCall(); }));
        EXPECT_EQ(CallPair::lastText(*p.a.node, p.b.id()), QString::fromUtf8(c.callerText));
        EXPECT_EQ(CallPair::lastText(*p.b.node, p.a.id()), QString::fromUtf8(c.calleeText));
        EXPECT_EQ(p.b.node->unread(p.a.id()), c.calleeUnread);
        EXPECT_EQ(int(notified.size()), c.calleeUnread);
        if (!notified.empty()) EXPECT_EQ(*notified[0].text, "Cuộc gọi thoại · bạn đã bỏ lỡ");
    }
}

TEST(CallSignalling, BusyAndSimultaneousCalls)
{
    {
        SCOPED_TRACE("an offer during a call with someone else");
        CallPair p;
        auto s = p.call();
        p.b.node->acceptCall();
        TestPeer c(*p.b.node);
        c.pump();
        // An id of its own for the second call lets the reply be matched: busy must carry the
        // refused call's id and not that of the call in progress.
        const QString other = uuid();
        c.send(offerMsg(other));
        std::optional<Json> reply = c.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["t"], "call-busy");
        EXPECT_EQ((*reply)["cid"], other.toStdString());
        EXPECT_EQ(p.b.node->currentCall()->cid, s->cid);
        EXPECT_EQ(p.b.node->currentCall()->state, CallState::active);
    }
    {
        SCOPED_TRACE("both call each other at once");
        CallPair p;
        // Both calls are started before either offer leaves. Once a node has a current call,
        // startCall refuses another, so an offer arriving in between would spoil the case.
        auto sa = run(p.a.node->startCall(p.b.id(), CallMedia::audio));
        auto sb = run(p.b.node->startCall(p.a.id(), CallMedia::audio));
        ASSERT_TRUE(sa && sb);
        run(p.a.node->sendCallSignal(CallMessages::offer(sa->cid, CallMedia::audio, kSdp)));
        run(p.b.node->sendCallSignal(CallMessages::offer(sb->cid, CallMedia::audio, kSdp)));
        // Which id is smaller is not known beforehand, so the rest is written for both outcomes.
        // If a's is smaller, a's call is kept, b gives up its own, and b then rings for the id
        // that a chose.
        const bool aSmaller = p.a.id() < p.b.id();
        const QString kept = aSmaller ? sa->cid : sb->cid;
        ASSERT_TRUE(waitFor([&] {
            auto ca = p.a.node->currentCall(), cb = p.b.node->currentCall();
            return ca && cb && ca->cid == kept && cb->cid == kept && (aSmaller ? cb : ca)->state == CallState::ringing;
        }));
        // The yielding side's own call ended as cancelled; the other side's call survives.
        auto yielded = aSmaller ? sb : sa;
        EXPECT_EQ(yielded->endReason, CallEndReason::cancelled);
        // Late signals about the dropped call get time to arrive. They must not touch the kept
        // one, so its caller has to be still calling and the other side still on the same id.
        pause(300);
        EXPECT_EQ((aSmaller ? p.a : p.b).node->currentCall()->state, CallState::calling);
        EXPECT_EQ((aSmaller ? p.b : p.a).node->currentCall()->cid, kept);
    }
}

TEST(CallSignalling, HostileMessagesLeaveTheCallAlone)
{
    std::vector<CallEvent> events;
    NodeBox n("N", privateDiscoveryPort(), false);
    QObject::connect(n.node.get(), &ChatNode::callEvents, [&](const CallEvent &e) { events.push_back(e); });
    TestPeer caller(*n.node), other(*n.node);
    caller.pump();
    other.pump();

    // Malformed offers get nothing back: no ring, no busy.
    caller.send(offerMsg(kCid, "audio", "x=0"));
    caller.send(offerMsg("not-a-uuid"));
    // This makes 40,003 characters, well over the 32,768 that an sdp may have. The silence checked
    // next covers all three offers at once.
    caller.send(offerMsg(kCid, "audio", "v=0" + QString(40000, 'a')));
    EXPECT_FALSE(caller.receive(300));
    EXPECT_FALSE(n.node->currentCall());

    caller.send(offerMsg());
    auto ring = caller.receive(3000);
    ASSERT_TRUE(ring);
    EXPECT_EQ((*ring)["t"], "call-ring");
    ASSERT_TRUE(n.node->currentCall());
    // The same offer again (the caller did not hear the ring): rings again, nothing else.
    caller.send(offerMsg());
    auto again = caller.receive(3000);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["t"], "call-ring");
    const std::string cid = kCid.toStdString();
    const std::string cand = "candidate:1 1 UDP 1 127.0.0.1 5000 typ host";
    // Drops the events of the ringing, so that whatever is found below was caused by the messages
    // that follow.
    events.clear();
    // This group has an idx of 16 and a mid of 17 characters, each one past its limit, then a
    // candidate and an end for calls that do not exist, and an answer sent in the wrong direction.
    // None may raise an event or change the call.
    caller.send(Json {{"t", "call-ice"}, {"cid", cid}, {"cand", cand}, {"idx", 16}});
    caller.send(Json {{"t", "call-ice"}, {"cid", cid}, {"cand", cand}, {"mid", std::string(17, 'm')}});
    caller.send(Json {{"t", "call-ice"}, {"cid", uuid().toStdString()}, {"cand", cand}});
    caller.send(Json {{"t", "call-end"}, {"cid", uuid().toStdString()}, {"why", "failed"}});
    caller.send(Json {{"t", "call-answer"}, {"cid", cid}, {"sdp", "v=0"}}); // an answer to our own incoming call
    // Another peer that knows the call id still cannot touch it.
    other.send(Json {{"t", "call-end"}, {"cid", cid}});
    other.send(Json {{"t", "call-state"}, {"cid", cid}, {"mic", false}, {"cam", false}});
    // The one valid message goes last and serves as a marker: it uses the same channel as the
    // caller's bad ones, so its event shows that those have been handled.
    caller.send(Json {{"t", "call-ice"}, {"cid", cid}, {"cand", cand}, {"mid", "0"}, {"idx", 15}});
    ASSERT_TRUE(waitFor([&] { return !events.empty(); }));
    // The other peer's messages travel on a channel of their own, so the marker says nothing about
    // them. The pause gives them time to do harm if they could.
    pause(200);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, CallEventKind::candidate);
    EXPECT_EQ(events[0].idx, 15);
    auto call = n.node->currentCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->state, CallState::ringing);
    // Both flags would be false if the other peer's call-state had been applied.
    EXPECT_TRUE(call->mic && call->cam);

    // The caller's end with an unknown reason counts as a hang-up, and is not answered.
    caller.send(Json {{"t", "call-end"}, {"cid", cid}, {"why", "whatever"}});
    ASSERT_TRUE(waitFor([&] { return !n.node->currentCall(); }));
    EXPECT_EQ(call->endReason, CallEndReason::hangUp);
    EXPECT_FALSE(caller.receive(300));
}

TEST(CallSignalling, RefusedAndLostPeers)
{
    {
        SCOPED_TRACE("a blocked caller is declined");
        NodeBox n("N", privateDiscoveryPort(), false);
        TestPeer caller(*n.node);
        caller.pump();
        run(n.node->block(caller.id()));
        caller.send(offerMsg());
        auto reply = caller.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["t"], "call-end");
        EXPECT_EQ((*reply)["why"], "declined");
        EXPECT_FALSE(n.node->currentCall());
    }
    {
        SCOPED_TRACE("the channel closes during a call");
        CallPair p;
        auto s = p.call();
        p.b.node->acceptCall();
        p.b.node->peer(p.a.id())->channel->close();
        ASSERT_TRUE(waitFor([&] { return !p.a.node->currentCall() && !p.b.node->currentCall(); }));
        EXPECT_EQ(s->endReason, CallEndReason::failed);
        EXPECT_EQ(CallPair::lastText(*p.b.node, p.a.id()), "Cuộc gọi thoại · lỗi kết nối");
    }
    {
        SCOPED_TRACE("the channel is replaced at once (both sides connected to each other)");
        CallPair p;
        auto s = p.call();
        p.b.node->acceptCall();
        p.b.node->peer(p.a.id())->channel->close();
        run(p.b.node->connectTo("127.0.0.1", p.a.node->port()));
        pause(NodeTestAccess::calls(*p.a.node).peerLostGraceMs + 500);
        EXPECT_FALSE(s->ended());
        EXPECT_EQ(p.b.node->currentCall()->cid, s->cid);
        // Signals go over the new channel.
        p.b.node->sendCallState(false, false);
        EXPECT_TRUE(waitFor([&] { return !s->mic && !s->cam; }));
    }
    {
        SCOPED_TRACE("no call to oneself, a blocked peer, or while in a call");
        CallPair p;
        EXPECT_FALSE(run(p.a.node->startCall(p.a.id(), CallMedia::audio)));
        ASSERT_TRUE(p.call());
        EXPECT_FALSE(run(p.a.node->startCall(p.b.id(), CallMedia::video)));
        p.a.node->endCall();
        run(p.a.node->block(p.b.id()));
        EXPECT_FALSE(run(p.a.node->startCall(p.b.id(), CallMedia::audio)));
    }
}

} // namespace
