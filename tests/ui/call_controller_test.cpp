// The call controller between two real nodes, with engines whose timing the test decides.
#include "fake_media_engine.h"
#include "node_fixture.h"
#include "ui/call_controller.h"

using namespace palvero;
using namespace palvero::test;
using ui::CallController;
using ui::PeerConnectionState;

namespace {

// The condition never holds, so waitFor uses up its whole timeout. The tests call this where they
// must show that nothing more happens, which no condition can signal.
void pause(int ms) { waitFor([] { return false; }, ms); }

// The controller keeps a pointer to the engine beside it. Members are built in this order and
// destroyed in reverse, so the engine must stay declared first to outlive its controller.
struct Side {
    FakeEngine engine;
    CallController controller;
    Side(ChatNode &node, const char *name) : engine(name), controller(&node, &engine) {}
};

// Both nodes get the same port number, so `off` must be declared before them: their initialisers
// read it. The sides sit behind pointers so that a test can drop a controller while its node keeps
// running, and build a new one later.
struct ControllerPair {
    quint16 off = privateDiscoveryPort();
    NodeBox a {"A", off, false}, b {"B", off, false};
    std::unique_ptr<Side> ca = std::make_unique<Side>(*a.node, "a");
    std::unique_ptr<Side> cb = std::make_unique<Side>(*b.node, "b");
    // Node b dials a, but the wait looks from a's end, because most tests then place the call from
    // a. EXPECT is used since an ASSERT returns from its function, which a constructor cannot do.
    ControllerPair()
    {
        run(b.node->connectTo("127.0.0.1", a.node->port()));
        EXPECT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->connected(); }));
    }
    // The controllers hold raw pointers to the nodes, so both are destroyed while the nodes still
    // exist. A side that a test has already reset is simply null here.
    ~ControllerPair()
    {
        ca.reset();
        cb.reset();
    }
    // Gives both controllers up to the default 5 seconds to become idle. Checks on closed
    // connections and stopped tracks come after this, since a call can be over for the user before
    // its media is released.
    bool settled() { return waitFor([&] { return ca->controller.idle() && cb->controller.idle(); }); }
};

TEST(CallController, AudioCallFromOfferToTeardown)
{
    ControllerPair p;
    p.ca->controller.startCall(p.b.id(), false);
    ASSERT_TRUE(waitFor([&] { return p.cb->controller.view() == "incoming"; }));
    EXPECT_EQ(p.ca->controller.view(), "stage");
    EXPECT_EQ(p.ca->controller.statusText(), "Đang gọi…");
    EXPECT_EQ(p.cb->controller.peerName(), "A");
    // The caller's media is ready and its offer went out; the callee has opened nothing yet.
    FakePeerConnection *pa = p.ca->engine.pc();
    // An ASSERT, because the next lines dereference the pointer.
    ASSERT_TRUE(pa);
    // The exact log fixes the order: the track is added before the offer is made, otherwise the
    // offer would not describe any audio.
    EXPECT_EQ(pa->log, QStringList({"track audio", "local offer"}));
    EXPECT_FALSE(p.cb->engine.pc());
    EXPECT_FALSE(p.ca->controller.cameraOn());
    EXPECT_TRUE(p.ca->engine.configurations[0].iceServers.isEmpty()); // no bridge, no ICE servers

    p.cb->controller.accept();
    // The caller's remote description is the last step of the offer and answer exchange, so once
    // it is set the callee's log is complete too.
    ASSERT_TRUE(waitFor([&] { return pa->remote.has_value(); }));
    FakePeerConnection *pb = p.cb->engine.pc();
    ASSERT_TRUE(pb);
    // The callee has to apply the remote offer before it can create an answer, and its own track
    // must be in place by then to be part of that answer.
    EXPECT_EQ(pb->log, QStringList({"track audio", "remote offer: v=0 offer from a", "local answer"}));
    EXPECT_EQ(*pa->remote, "v=0 answer from b");
    // Each side's candidate reached the other's connection.
    ASSERT_TRUE(waitFor([&] { return !pa->added.isEmpty() && !pb->added.isEmpty(); }));
    EXPECT_EQ(pa->added[0].candidate, "candidate:1 1 UDP 1 127.0.0.1 9 typ host b");
    EXPECT_EQ(pa->added[0].sdpMid, "0");
    EXPECT_EQ(pa->added[0].sdpMLineIndex, 0);
    // Descriptions and candidates are exchanged, yet the call still counts as connecting: only the
    // connection state, set by hand below, starts the timer.
    EXPECT_EQ(p.cb->controller.statusText(), "Đang kết nối…");

    pa->setState(PeerConnectionState::Connected);
    pb->setState(PeerConnectionState::Connected);
    // Read without waiting, so the controller must react to the state change at once.
    EXPECT_EQ(p.ca->controller.statusText(), "00:00");
    // An audio call reports its camera off once connected.
    ASSERT_TRUE(waitFor([&] { return !p.cb->controller.peerCameraOn(); }));
    EXPECT_TRUE(p.cb->controller.peerOff().isEmpty()); // a camera is not missed on an audio call

    // Muting disables the track and keeps it, so the microphone can come back without opening the
    // device again. The other side learns of it through a message, hence the wait.
    p.ca->controller.toggleMic();
    EXPECT_FALSE(p.ca->engine.streams[0]->list[0]->enabled());
    ASSERT_TRUE(waitFor([&] { return p.cb->controller.peerOff() == "Đang tắt tiếng"; }));

    // The callee ends a call the caller began, so one side's teardown is local and the other's is
    // triggered by the message.
    p.cb->controller.hangUp();
    ASSERT_TRUE(waitFor([&] { return !p.ca->controller.inCall() && !p.cb->controller.inCall(); }));
    ASSERT_TRUE(p.settled());
    for (Side *s : {p.ca.get(), p.cb.get()}) {
        EXPECT_TRUE(s->engine.pc()->closed);
        EXPECT_TRUE(s->engine.streams[0]->disposed);
        // The stream lists its tracks by their general type; `stopped` exists only on the fake, so
        // the cast is needed.
        EXPECT_TRUE(static_cast<FakeTrack &>(*s->engine.streams[0]->list[0]).stopped);
        EXPECT_FALSE(s->controller.peerConnection());
        EXPECT_EQ(s->controller.view(), "");
    }
}

// Sends one candidate more than the buffer holds: numbers 0 to 99 are kept and number 100 is
// dropped, so the earliest ones win.
TEST(CallController, CandidatesBeforeTheAnswerAreBufferedUpToAHundred)
{
    ControllerPair p;
    p.ca->controller.startCall(p.b.id(), true);
    ASSERT_TRUE(waitFor([&] { return p.b.node->currentCall() != nullptr; }));
    const QString cid = p.b.node->currentCall()->cid;
    // The callee's candidates come before its answer (and before it accepted).
    for (int i = 0; i < 101; ++i)
        run(p.b.node->sendCallSignal(CallMessages::ice(cid, QString("candidate:%1 1 UDP 1 127.0.0.1 9 typ host").arg(i), "0", 0)));
    ASSERT_TRUE(waitFor([&] { return p.ca->controller.pendingCandidates() == 100; }));
    // Reaching 100 does not prove the limit, because the last candidate may still be on its way.
    // The pause lets it arrive before the count is read again.
    pause(100);
    EXPECT_EQ(p.ca->controller.pendingCandidates(), 100);
    FakePeerConnection *pa = p.ca->engine.pc();
    EXPECT_TRUE(pa->added.isEmpty());

    p.cb->controller.accept();
    // At least 100, not exactly: after accepting, the callee's own engine can add a candidate of
    // its own behind the buffered ones.
    ASSERT_TRUE(waitFor([&] { return pa->added.size() >= 100; }));
    // Index i must carry candidate i, so the buffer is emptied in arrival order. The space after
    // the number keeps "candidate:1" from matching "candidate:10".
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(pa->added[i].candidate.startsWith(QString("candidate:%1 ").arg(i)));
    EXPECT_EQ(p.ca->controller.pendingCandidates(), 0);
    EXPECT_TRUE(p.ca->controller.cameraOn());
    p.ca->controller.hangUp();
}

TEST(CallController, HangingUpWhileTheCameraOpensReleasesIt)
{
    ControllerPair p;
    Shared<> gate;
    // While this gate is unresolved the engine does not finish opening devices, which leaves the
    // call halfway through starting.
    p.ca->engine.devicesGate = gate;
    p.ca->controller.startCall(p.b.id(), true);
    ASSERT_TRUE(waitFor([&] { return !p.ca->engine.streams.empty(); }));
    p.ca->controller.hangUp();
    // The devices become ready only after the hang-up, so the controller receives a stream for a
    // call that is already over and has to release it itself.
    gate.succeed();
    ASSERT_TRUE(p.settled());
    auto stream = p.ca->engine.streams[0];
    EXPECT_TRUE(stream->disposed);
    for (const auto &t : stream->list) EXPECT_TRUE(static_cast<FakeTrack &>(*t).stopped);
    EXPECT_TRUE(p.ca->engine.pc()->closed);
    EXPECT_FALSE(p.ca->controller.peerConnection());
    EXPECT_FALSE(p.ca->controller.localStream());
    // No offer went out, so the callee never rang.
    pause(200);
    EXPECT_FALSE(p.b.node->currentCall());
    EXPECT_EQ(p.cb->controller.view(), "");
}

// Each case builds a fresh pair, connects the call, then plays a list of connection states on the
// caller only and checks whether the call is still there.
TEST(CallController, DisconnectGraceAndFailures)
{
    struct Case {
        const char *name;
        std::vector<PeerConnectionState> states;
        // With a grace of 200 ms, 400 ms is long enough to run past it. The failed and closed
        // cases wait 0 ms, because they get no grace at all.
        int waitMs;
        bool survives;
    };
    const std::vector<Case> cases {
        {"back within the grace", {PeerConnectionState::Disconnected, PeerConnectionState::Connected}, 400, true},
        {"disconnected past the grace", {PeerConnectionState::Disconnected}, 400, false},
        {"failed", {PeerConnectionState::Failed}, 0, false},
        {"closed", {PeerConnectionState::Closed}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ControllerPair p;
        p.ca->controller.disconnectGraceMs = 200;
        p.ca->controller.startCall(p.b.id(), false);
        ASSERT_TRUE(waitFor([&] { return p.cb->controller.view() == "incoming"; }));
        p.cb->controller.accept();
        ASSERT_TRUE(waitFor([&] { return p.ca->engine.pc()->remote.has_value(); }));
        p.ca->engine.pc()->setState(PeerConnectionState::Connected);
        // Kept before the states are played, since the end reason is read from this session after
        // the node may have let go of it.
        auto call = p.a.node->currentCall();
        for (auto s : c.states) p.ca->engine.pc()->setState(s);
        pause(c.waitMs);
        EXPECT_EQ(p.ca->controller.inCall(), c.survives);
        if (!c.survives) {
            EXPECT_EQ(call->endReason, CallEndReason::failed);
            EXPECT_TRUE(waitFor([&] { return !p.cb->controller.inCall(); })); // the peer is told
        }
        p.ca->controller.hangUp();
    }
}

TEST(CallController, ACallThatCannotStartSaysWhy)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    FakeEngine engine("n");
    CallController controller(n.node.get(), &engine);
    QStringList notices;
    QObject::connect(&controller, &CallController::notice, [&](const QString &t) { notices << t; });
    controller.startCall(Identity::generate("x").id(), true); // nobody there
    ASSERT_TRUE(waitFor([&] { return !notices.isEmpty(); }, 15000));
    EXPECT_EQ(notices, QStringList {"Không gọi được: máy bên kia hiện không kết nối"});
    EXPECT_EQ(controller.error(), notices[0]);
    EXPECT_EQ(controller.view(), "");
    EXPECT_TRUE(engine.connections.empty()); // no devices were opened for it
}

// The peer here is scripted and rings only when told to, so the controller keeps repeating its
// offer.
TEST(CallController, TheOfferGoesAgainUntilThePeerRings)
{
    NodeBox n("N", privateDiscoveryPort(), false);
    TestPeer peer(*n.node);
    peer.pump();
    FakeEngine engine("n");
    CallController controller(n.node.get(), &engine);
    controller.offerRetryMs = 150;
    controller.startCall(peer.id(), false);
    const auto offers = [&] {
        int count = 0;
        for (const Json &m : *peer.inbox) count += m["t"] == "call-offer";
        return count;
    };
    // Nobody rings: the offer and the candidate found so far go again.
    ASSERT_TRUE(waitFor([&] { return offers() >= 3; }));
    int candidates = 0;
    for (const Json &m : *peer.inbox) candidates += m["t"] == "call-ice";
    EXPECT_GE(candidates, 3);
    const QString cid = n.node->currentCall()->cid;
    // A repeated offer carries the same call id, which lets a receiver recognise it as one call.
    for (const Json &m : *peer.inbox)
        if (m["t"] == "call-offer") EXPECT_EQ(m["cid"], cid.toStdString());
    peer.send(Json {{"t", "call-ring"}, {"cid", cid.toStdString()}});
    // Leaves time for the ring to arrive before counting. The 500 ms after the count span three
    // retry periods of 150 ms, so a retry still running would show.
    waitFor([] { return false; }, 200);
    const int heard = offers();
    waitFor([] { return false; }, 500);
    EXPECT_EQ(offers(), heard); // the ring stops it
    controller.hangUp();
}

TEST(CallController, AColleaguesCallTakesTheCardFromAStrangersRingingCall)
{
    ControllerPair p;
    TestPeer stranger(*p.b.node);
    stranger.pump();
    ASSERT_TRUE(p.b.node->isStranger(stranger.id()));
    const QString theirs = uuid();
    stranger.send(CallMessages::offer(theirs, CallMedia::video, "v=0 offer from a stranger"));
    ASSERT_TRUE(waitFor([&] { return p.cb->controller.view() == "incoming"; }));
    EXPECT_TRUE(p.cb->controller.peerIsStranger());

    p.ca->controller.startCall(p.b.id(), false);
    ASSERT_TRUE(waitFor([&] { return p.cb->controller.peerId() == p.a.id(); }));
    EXPECT_EQ(p.cb->controller.view(), "incoming");
    EXPECT_FALSE(p.cb->controller.peerIsStranger());
    EXPECT_FALSE(p.cb->controller.isVideo());
    // Accepting takes the colleague's offer, not the stranger's.
    p.cb->controller.accept();
    ASSERT_TRUE(waitFor([&] { return p.ca->engine.pc() && p.ca->engine.pc()->remote.has_value(); }));
    // One connection in all: the stranger's ringing call never opened any media.
    ASSERT_EQ(p.cb->engine.connections.size(), 1u);
    EXPECT_TRUE(p.cb->engine.pc()->log.contains("remote offer: v=0 offer from a"));
    std::optional<Json> busy;
    // Reads until nothing arrives for 500 ms, because other messages may come before or after the
    // busy reply.
    while (auto m = stranger.receive(500))
        if ((*m)["t"] == "call-busy") busy = m;
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["cid"], theirs.toStdString());
    p.cb->controller.hangUp();
}

TEST(CallController, AcceptingWithoutAKeptOfferFails)
{
    ControllerPair p;
    p.cb.reset(); // no controller on the callee while the offer arrives
    p.ca->controller.startCall(p.b.id(), false);
    ASSERT_TRUE(waitFor([&] { return p.b.node->currentCall() != nullptr; }));
    auto call = p.b.node->currentCall();
    // The new controller finds the ringing call on the node and shows it, but the offer text
    // passed by before it existed. Accepting must therefore end the call without opening a
    // connection.
    p.cb = std::make_unique<Side>(*p.b.node, "b");
    EXPECT_EQ(p.cb->controller.view(), "incoming");
    p.cb->controller.accept();
    ASSERT_TRUE(waitFor([&] { return call->ended(); }));
    EXPECT_EQ(call->endReason, CallEndReason::failed);
    EXPECT_FALSE(p.cb->engine.pc());
}

TEST(CallController, StatusAndPeerOffTexts)
{
    CallSession s;
    s.state = CallState::calling;
    EXPECT_EQ(ui::callStatusText(s, 0), "Đang gọi…");
    s.state = CallState::active;
    EXPECT_EQ(ui::callStatusText(s, 0), "Đang kết nối…");
    // Elapsed time is cut to whole seconds, so 999 ms is still 00:00. 187,000 ms is 187 s, or 3
    // min 7 s; 6,000,000 ms is 100 minutes, which are not turned into hours.
    for (const auto &[ms, text] : std::vector<std::pair<qint64, const char *>> {
             {0, "00:00"}, {999, "00:00"}, {187'000, "03:07"}, {6'000'000, "100:00"}}) {
        s.connectedAt = 1'000;
        EXPECT_EQ(ui::callStatusText(s, 1'000 + ms), text);
    }
    // The arguments read as microphone on, camera on, video call. With both off, an audio call
    // mentions only the microphone.
    EXPECT_EQ(ui::peerOffText(false, false, true), "Đang tắt tiếng và tắt camera");
    EXPECT_EQ(ui::peerOffText(false, false, false), "Đang tắt tiếng");
    EXPECT_EQ(ui::peerOffText(true, false, true), "Đã tắt camera");
    EXPECT_EQ(ui::peerOffText(true, true, true), "");
}

} // namespace
