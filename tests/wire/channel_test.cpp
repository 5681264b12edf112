/*
 * Checks the encrypted channel between two nodes: the handshake that agrees on keys and
 * identities, the sealed frames after it, and how both of them end. Some tests run two real ends
 * against each other, others replace one end with RawPeer's hand-made frames, and Attacked seals
 * its own plaintext with the real peer's key so that it reaches the checks behind authentication.
 * A handshake is started first, the other side's hello is put on the wire, and run() then drives
 * it to its result. The handshake timeout, the source of ephemeral keys and the clock are shared
 * by the whole process, so a test that replaces one must put it back.
 */
#include "base/clock.h"
#include "channel_fixture.h"

#include <nlohmann/json.hpp>

using namespace palvero;
using namespace palvero::test;

namespace {

// Keeps no state of its own; the parameter picks the link, so each TEST_P below runs once in
// memory and once over loopback TCP.
class ChannelOverLink : public ::testing::TestWithParam<Link> {};

TEST_P(ChannelOverLink, HandshakeAgreesAndCarriesMessagesBothWays)
{
    // The spaces and the tab around the second name are there to be trimmed: the other end must
    // see just "Bình".
    const Identity ia = Identity::generate("An"), ib = Identity::generate(" Bình\t");
    auto [a, b] = handshakePair(GetParam(), ia, ib, QString("abc123"), std::nullopt);

    EXPECT_EQ(a->sendKey(), b->receiveKey());
    EXPECT_EQ(a->receiveKey(), b->sendKey());
    // Each direction needs its own key because both ends count their nonces from 0; with one
    // shared key the two first frames would use the same key and nonce.
    EXPECT_NE(a->sendKey(), a->receiveKey());
    EXPECT_EQ(a->peerId(), ib.id());
    EXPECT_EQ(b->peerId(), ia.id());
    EXPECT_EQ(a->name(), "Bình");
    EXPECT_EQ(b->avatarHash(), QString("abc123"));
    EXPECT_FALSE(a->avatarHash());
    EXPECT_EQ(a->mailboxKey(), ib.mailboxPublicKey());
    EXPECT_TRUE(a->profileVerified());
    EXPECT_TRUE(b->profileVerified()); // with "av" on one side and without it on the other
    EXPECT_EQ(a->version(), "0.14.2");
    EXPECT_TRUE(a->outgoing());
    EXPECT_FALSE(b->outgoing());
    EXPECT_FALSE(a->isRelayed());

    run(a->sendJson(Json {{"t", "msg"}, {"text", "xin chào"}}));
    run(b->sendJson(Json {{"t", "ack"}}));
    const QString tid = "123e4567-e89b-42d3-a456-426614174000";
    // A chunk's plaintext is the 36-character transfer id followed directly by the data, without a
    // length or separator, so the id must be exactly that long.
    run(a->_send(SecureChannel::kindChunk, tid.toLatin1() + QByteArray(70000, 'd')));
    run(a->_send(SecureChannel::kindChunk, tid.toLatin1()));

    auto m1 = run(b->next());
    ASSERT_TRUE(m1 && m1->isJson());
    EXPECT_EQ((*m1->json)["text"], "xin chào");
    auto m2 = run(b->next());
    ASSERT_TRUE(m2 && !m2->isJson());
    EXPECT_EQ(m2->transferId, tid);
    EXPECT_EQ(m2->data, QByteArray(70000, 'd'));
    auto m3 = run(b->next());
    ASSERT_TRUE(m3);
    EXPECT_TRUE(m3->data.isEmpty()); // a 37-byte chunk: id and no data
    auto back = run(a->next());
    ASSERT_TRUE(back && back->isJson());
    EXPECT_EQ((*back->json)["t"], "ack");

    // Closing one end ends the other's stream.
    a->close();
    // Closing gives the reader an empty result, not an exception; errors are kept for frames that
    // break the rules.
    EXPECT_FALSE(run(b->next()));
}

TEST_P(ChannelOverLink, ConcurrentSendsArriveInRequestOrder)
{
    const Identity ia = Identity::generate("a"), ib = Identity::generate("b");
    auto [a, b] = handshakePair(GetParam(), ia, ib);
    int requested = 0;
    // Captures nothing, since the closure does not have to outlive the suspended coroutines. The
    // channel is held by value, but the counter is a reference, so requested must live until all
    // senders are done.
    auto sender = [](std::shared_ptr<SecureChannel> ch, int &counter, int count) -> QCoro::Task<void> {
        for (int i = 0; i < count; ++i) {
            // Nothing suspends between taking the number and calling sendJson, so seq is exactly
            // the order in which the sends were requested.
            const int seq = counter++;
            // Every fourth message is large, so sends really wait on each other.
            Json m {{"seq", seq}, {"pad", std::string(seq % 4 == 0 ? 20000 : 10, 'x')}};
            co_await ch->sendJson(m);
        }
    };
    std::vector<QCoro::Task<void>> senders;
    // QCoro tasks start running when called, so all four senders are under way before the first
    // read. Four times 250 gives the 1000 messages counted below.
    for (int s = 0; s < 4; ++s) senders.push_back(sender(a, requested, 250));
    for (int expect = 0; expect < 1000; ++expect) {
        auto m = run(b->next());
        ASSERT_TRUE(m && m->isJson());
        ASSERT_EQ((*m->json)["seq"].get<int>(), expect);
    }
    // Running each task to its end also brings out an exception a sender may have met.
    for (auto &s : senders) run(std::move(s));
}

INSTANTIATE_TEST_SUITE_P(Links, ChannelOverLink, ::testing::Values(Link::memory, Link::tcp),
                         [](const auto &info) { return info.param == Link::memory ? "Memory" : "Tcp"; });

// A peer that speaks raw frames: it answers our hello with whatever the case makes of a real one.
struct RawPeer {
    // ours goes to the handshake under test, theirs is the end the test writes to and reads from.
    std::shared_ptr<MemoryTransport> ours, theirs;
    RawPeer()
    {
        auto [x, y] = MemoryTransport::pair();
        ours = x;
        theirs = y;
    }
    void sendFrame(const QByteArray &payload) { theirs->add(encodeFrame(payload)); }
};

TEST(Handshake, EveryFailureHasItsMessage)
{
    const Identity own = Identity::generate("own");
    const Identity peer = Identity::generate("peer");
    const auto eph = crypto::X25519Key::generate();
    // A complete, correctly signed hello. Each edit spoils one thing in a copy, so a case fails
    // for that reason and no other.
    const Json good = SecureChannel::buildHello(peer, std::nullopt, eph);

    auto withHello = [](std::function<void(Json &)> edit) {
        // edit is captured by value because it is a parameter of the outer lambda, which has
        // returned long before the case is run.
        return [edit](RawPeer &p, const Json &hello) {
            Json h = hello;
            edit(h);
            p.sendFrame(encodeJson(h));
        };
    };
    // Each entry holds a label, the peer's action, the id the caller expects to meet, and the
    // message. A message ending in * is compared only up to there, as the JSON library words the
    // rest.
    const std::vector<std::tuple<std::string, std::function<void(RawPeer &, const Json &)>, std::optional<QString>, std::string>> cases = {
        {"wrong app", withHello([](Json &h) { h["app"] = "other"; }), {}, "Not a Palvero peer"},
        {"wrong type", withHello([](Json &h) { h["t"] = "hi"; }), {}, "Not a Palvero peer"},
        {"version 2", withHello([](Json &h) { h["v"] = 2; }), {}, "Unsupported protocol version 2"},
        {"version real", withHello([](Json &h) { h["v"] = 1.5; }), {}, "Unsupported protocol version 1.5"},
        {"version missing", withHello([](Json &h) { h.erase("v"); }), {}, "Unsupported protocol version null"},
        {"31-byte key", withHello([](Json &h) { h["pub"] = QByteArray(31, 1).toBase64().toStdString(); }), {}, "Malformed keys"},
        {"33-byte eph", withHello([](Json &h) { h["eph"] = QByteArray(33, 1).toBase64().toStdString(); }), {}, "Malformed keys"},
        {"missing pub", withHello([](Json &h) { h.erase("pub"); }), {}, "Missing or invalid \"pub\""},
        {"bad base64", withHello([](Json &h) { h["sig"] = "@@"; }), {}, "Invalid Base64 in \"sig\""},
        {"bad mbox base64", withHello([](Json &h) { h["mbox"] = "@@"; }), {}, "Invalid Base64 in \"mbox\""},
        {"expected other id", withHello([](Json &) {}), QString(40, 'a'), "Peer identity mismatch"},
        {"bad signature", withHello([](Json &h) {
             // The new key has the right length and form, so it passes the earlier checks, but
             // "sig" was made over the old one.
             h["eph"] = crypto::X25519Key::generate().publicKey().toBase64().toStdString();
         }), {}, "Bad handshake signature"},
        {"bad json", [](RawPeer &p, const Json &) { p.sendFrame("{nope"); }, {}, "Invalid JSON*"},
        {"not an object", [](RawPeer &p, const Json &) { p.sendFrame("[]"); }, {}, "Expected a JSON object"},
        {"closed", [](RawPeer &p, const Json &) { p.theirs->destroy(); }, {}, "Connection closed during handshake"},
        {"frame too large", [](RawPeer &p, const Json &) { p.theirs->add(QByteArray("\x00\x20\x00\x00", 4)); }, {}, "Frame too large: 2097152 bytes"},
    };
    for (const auto &[label, act, expected, message] : cases) {
        SCOPED_TRACE(label);
        RawPeer p;
        // Started before the peer acts, as on a real link; the memory transport keeps what the
        // peer writes until the handshake reads it.
        auto hs = SecureChannel::handshake(p.ours, own, std::nullopt, true, expected);
        act(p, good);
        try {
            run(std::move(hs));
            ADD_FAILURE() << "handshake succeeded";
        } catch (const HandshakeException &e) {
            if (message.back() == '*')
                EXPECT_EQ(std::string(e.what()).rfind(message.substr(0, message.size() - 1), 0), 0u) << e.what();
            else
                EXPECT_EQ(e.what(), message);
            EXPECT_EQ(e.text().toStdString(), "HandshakeException: " + std::string(e.what()));
        }
        // The transport is gone: nothing more can be sent.
        EXPECT_THROW(run(p.ours->flush()), SocketError);
    }
}

TEST(Handshake, SelfConnectionAndSilence)
{
    const Identity own = Identity::generate("own");
    {
        RawPeer p;
        auto hs = SecureChannel::handshake(p.ours, own, std::nullopt, true);
        // Carries a different ephemeral key from the one in use, so the node has to recognise
        // itself by its identity and not by an echo of its own hello.
        p.sendFrame(encodeJson(SecureChannel::buildHello(own, std::nullopt, crypto::X25519Key::generate())));
        EXPECT_EQ(thrownText([&] { run(std::move(hs)); }), "Connected to self");
    }
    {
        const int saved = SecureChannel::handshakeTimeoutMs;
        // Static, so it would shorten every later handshake in the process. thrownText takes the
        // exception, which is why the line that restores the value is reached.
        SecureChannel::handshakeTimeoutMs = 150;
        RawPeer p;
        auto hs = SecureChannel::handshake(p.ours, own, std::nullopt, true);
        const std::string text = thrownText([&] { run(std::move(hs)); });
        SecureChannel::handshakeTimeoutMs = saved;
        EXPECT_EQ(text, "Timed out after 150 ms");
        EXPECT_THROW(run(p.ours->flush()), SocketError);
    }
}

TEST(Handshake, ProfileAndMailboxSignatures)
{
    const Identity own = Identity::generate("own");
    const Identity peer = Identity::generate("peer");
    const auto eph = crypto::X25519Key::generate();
    const Json good = SecureChannel::buildHello(peer, QString("ffee"), eph);
    // mailbox and verified are expected separately, because none of these faults ends the
    // handshake; they only cost the mailbox key or the verified mark.
    struct Case {
        const char *label;
        std::function<void(Json &)> edit;
        bool mailbox, verified;
        QString name;
    };
    // Spoiling the profile leaves the mailbox key in place, but losing the mailbox key also loses
    // the verified mark. A name that is not text, or has nothing printable in it, is replaced by
    // the fingerprint of the peer's id.
    const Case cases[] = {
        {"all good", [](Json &) {}, true, true, "peer"},
        {"bad psig", [](Json &h) { h["psig"] = QByteArray(64, 3).toBase64().toStdString(); }, true, false, "peer"},
        {"psig over other name", [](Json &h) { h["name"] = "someone else"; }, true, false, "someone else"},
        {"no mbox", [](Json &h) { h.erase("mbox"); }, false, false, "peer"},
        {"mbox not text", [](Json &h) { h["mbox"] = 5; }, false, false, "peer"},
        {"bad msig", [](Json &h) { h["msig"] = QByteArray(64, 3).toBase64().toStdString(); }, false, false, "peer"},
        {"short mbox", [](Json &h) { h["mbox"] = QByteArray(31, 3).toBase64().toStdString(); }, false, false, "peer"},
        {"control name", [](Json &h) { h["name"] = "\t\n\x01"; }, true, false, fingerprint(peer.id())},
        {"name not text", [](Json &h) { h["name"] = 7; }, true, false, fingerprint(peer.id())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        RawPeer p;
        auto hs = SecureChannel::handshake(p.ours, own, std::nullopt, false);
        Json h = good;
        c.edit(h);
        p.sendFrame(encodeJson(h));
        auto ch = run(std::move(hs));
        EXPECT_EQ(ch->mailboxKey().has_value(), c.mailbox);
        EXPECT_EQ(ch->profileVerified(), c.verified);
        EXPECT_EQ(ch->name(), c.name);
        // The avatar hash is passed on in every case, even for an unverified profile, so callers
        // have to look at profileVerified() themselves.
        EXPECT_EQ(ch->avatarHash(), QString("ffee"));
    }
}

// Known answers: fixed seeds and ephemeral keys give the bytes computed from the layouts by hand.
TEST(Handshake, KnownAnswerBytes)
{
    const Identity own = Identity::fromSeeds(QByteArray(32, 1), QByteArray(32, 2), "An");
    const Identity peer = Identity::fromSeeds(QByteArray(32, 3), QByteArray(32, 4), "Bình");
    const auto ownEph = crypto::X25519Key::fromPrivate(QByteArray(32, 5));
    const auto peerEph = crypto::X25519Key::fromPrivate(QByteArray(32, 6));
    SecureChannel::ephemeralKeySource = [&] { return ownEph; };
    RawPeer p;
    auto hs = SecureChannel::handshake(p.ours, own, std::nullopt, true);
    // Cleared right after the call, so the handshake has to draw its key before it first suspends.
    // Left in place, the hook would refer to a local variable of a finished test.
    SecureChannel::ephemeralKeySource = nullptr;

    auto b64 = [](const QByteArray &b) { return b.toBase64(); };
    const QByteArray e = ownEph.publicKey(), m = own.mailboxPublicKey();
    // Compared byte by byte, so the order of the fields counts as well as their values. The
    // signatures cover raw key bytes behind a separate tag each, which keeps one from being used
    // in place of another.
    const QByteArray expectedHello = "{\"t\":\"hello\",\"app\":\"palvero\",\"v\":1,\"name\":\"An\",\"pub\":\"" + b64(own.publicKey())
        + "\",\"eph\":\"" + b64(e) + "\",\"sig\":\"" + b64(own.sign("palvero-hello-v1" + e))
        + "\",\"ver\":\"0.14.2\",\"mbox\":\"" + b64(m) + "\",\"msig\":\"" + b64(own.sign("palvero-mailbox-v1" + m))
        + "\",\"psig\":\"" + b64(own.sign("palvero-hello-profile-v1\nAn\n\n" + m + e)) + "\"}";
    auto sent = run(p.theirs->read());
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, encodeFrame(expectedHello));

    p.sendFrame(encodeJson(SecureChannel::buildHello(peer, std::nullopt, peerEph)));
    auto ch = run(std::move(hs));

    const QByteArray shared = ownEph.sharedSecret(peerEph.publicKey());
    const QByteArray pe = peerEph.publicKey();
    const bool ownFirst = e < pe; // QByteArray compares bytes as unsigned
    // Both ends must build the same bytes without knowing who is "first", so the smaller ephemeral
    // key leads and the identity keys follow in the same order.
    const QByteArray info = ownFirst ? e + pe + own.publicKey() + peer.publicKey() : pe + e + peer.publicKey() + own.publicKey();
    const QByteArray okm = crypto::hkdfSha256("palvero-v1", shared, info, 64);
    // The 64 bytes are split in half: the end with the smaller ephemeral key sends with bytes 0 to
    // 31 and receives with 32 to 63, and the other end does the reverse.
    EXPECT_EQ(ch->sendKey(), ownFirst ? okm.left(32) : okm.mid(32));
    EXPECT_EQ(ch->receiveKey(), ownFirst ? okm.mid(32) : okm.left(32));

    run(ch->sendJson(Json {{"t", "ping"}}));
    auto frame = run(p.theirs->read());
    ASSERT_TRUE(frame);
    const QByteArray nonce = QByteArray(12, 0); // counter 0
    EXPECT_EQ(*frame, encodeFrame(crypto::chachaSeal(ch->sendKey(), nonce, QByteArray(1, 0) + "{\"t\":\"ping\"}")));
    run(ch->sendJson(Json {{"t", "pong"}}));
    frame = run(p.theirs->read());
    ASSERT_TRUE(frame);
    // The second frame uses counter 1, which sits in the last of the 12 nonce bytes: eleven zeros,
    // then 0x01.
    EXPECT_EQ(*frame, encodeFrame(crypto::chachaSeal(ch->sendKey(), QByteArray(11, 0) + '\x01', QByteArray(1, 0) + "{\"t\":\"pong\"}")));
}

// A handshaken channel plus the attacker's view of it: raw frames sealed with the peer's keys.
struct Attacked {
    RawPeer p;
    std::shared_ptr<SecureChannel> victim;
    std::shared_ptr<SecureChannel> attacker;
    // Must move in step with the frames the receiver has opened, since the nonce is not sent but
    // counted on both sides. Calling sendJson on the attacker channel as well would use its own
    // count and break the sequence.
    quint64 counter = 0;
    Attacked()
    {
        const Identity v = Identity::generate("victim"), a = Identity::generate("attacker");
        auto [x, y] = MemoryTransport::pair();
        auto hv = SecureChannel::handshake(x, v, std::nullopt, false);
        auto ha = SecureChannel::handshake(y, a, std::nullopt, true);
        victim = run(std::move(hv));
        attacker = run(std::move(ha));
    }
    void sendSealed(const QByteArray &plaintext, bool flip = false)
    {
        QByteArray sealed = crypto::chachaSeal(attacker->sendKey(), channelNonce(counter++), plaintext);
        // Changes a single bit in the middle of the sealed bytes; the length stays right, so only
        // the authentication tag can reveal it.
        if (flip) sealed[sealed.size() / 2] = char(sealed[sealed.size() / 2] ^ 0x04);
        // Writes to the transport beneath the channel, which lets a test send plaintext the
        // channel itself would never produce.
        attacker->transport()->add(encodeFrame(sealed));
    }
    std::string failure()
    {
        return thrownText([&] { run(victim->next()); });
    }
};

TEST(ChannelFrames, HostileFramesEndTheStream)
{
    const QByteArray id36 = "123e4567-e89b-42d3-a456-426614174000";
    // The sizes sit right at the limits: 16 bytes hold a tag but no kind byte, 35 is one character
    // short of an id, and 0x00100001 is 1048577, one byte over 1 MiB. That last case sends only
    // the prefix, so the size is refused before any payload arrives.
    const std::vector<std::pair<std::string, std::function<void(Attacked &)>>> cases = {
        {"Frame authentication failed", [](Attacked &t) { t.sendSealed(QByteArray(1, 0) + "{}", true); }},
        {"Short frame", [](Attacked &t) { t.attacker->transport()->add(encodeFrame(QByteArray(16, 1))); }},
        {"Short chunk", [&](Attacked &t) { t.sendSealed(QByteArray(1, 1) + id36.left(35)); }},
        {"Unknown frame kind 7", [](Attacked &t) { t.sendSealed(QByteArray(1, 7) + "{}"); }},
        {"Unknown frame kind 2", [](Attacked &t) { t.sendSealed(QByteArray(1, 2)); }}, // a 17-byte frame passes the size check
        {"Expected a JSON object", [](Attacked &t) { t.sendSealed(QByteArray(1, 0) + "[1]"); }},
        {"Transfer id is not ASCII", [&](Attacked &t) { t.sendSealed(QByteArray(1, 1) + "\xff" + id36.mid(1)); }},
        {"Frame too large: 1048577 bytes", [](Attacked &t) { t.attacker->transport()->add(QByteArray("\x00\x10\x00\x01", 4)); }},
    };
    for (const auto &[message, act] : cases) {
        SCOPED_TRACE(message);
        Attacked t;
        // Shows that the keys and the count are right, so the error comes from the bad frame, and
        // that a good frame received before it is still delivered.
        t.sendSealed(QByteArray(1, 0) + "{\"t\":\"ping\"}"); // one good frame first
        act(t);
        auto first = run(t.victim->next());
        ASSERT_TRUE(first && first->isJson());
        EXPECT_EQ(t.failure(), message);
        EXPECT_EQ(t.failure(), message); // stays failed
    }
    {
        // A 17-byte kind-0 frame authenticates and then fails as JSON, not as a short frame.
        Attacked t;
        // One kind byte and the 16-byte tag, so the JSON text is empty.
        t.sendSealed(QByteArray(1, 0));
        EXPECT_EQ(t.failure().rfind("Invalid JSON", 0), 0u);
    }
}

TEST(ChannelFrames, LastReceivedIsRefreshedBeforeTheFrameIsChecked)
{
    Attacked t;
    qint64 now = 1'000'000;
    // The source reads now through a reference, so changing the variable moves the clock. The
    // handshake was already done under the real clock, so 2,000,000 can only come from the frame
    // sent below.
    clock::setSource([&] { return now; });
    now = 2'000'000;
    t.attacker->transport()->add(encodeFrame(QByteArray(5, 1)));
    EXPECT_EQ(t.failure(), "Short frame");
    EXPECT_EQ(t.victim->lastReceived(), 2'000'000);
    // The source refers to a local variable and must be removed before the test returns.
    clock::setSource(nullptr);
}

TEST(ChannelClose, QueuedAndLaterSendsFailAndNothingMoreIsWritten)
{
    const Identity ia = Identity::generate("a"), ib = Identity::generate("b");
    // The memory link is used because there a send waits on the reader, so the first one is sure
    // to be unfinished when close() comes.
    auto [a, b] = handshakePair(Link::memory, ia, ib);
    // The receiver does not read: the first large send waits on flush and the rest queue up.
    auto first = a->_send(SecureChannel::kindChunk, QByteArray(36, 'i') + QByteArray(600000, 'x'));
    std::vector<QCoro::Task<void>> queued;
    for (int i = 0; i < 5; ++i) queued.push_back(a->sendJson(Json {{"i", i}}));
    a->close();
    a->close(); // idempotent
    // These never reached the transport, so they fail with the channel's own message, while the
    // first, already written and waiting in flush, fails with a SocketError.
    for (auto &q : queued) EXPECT_EQ(thrownText([&] { run(std::move(q)); }), "Channel closed");
    EXPECT_EQ(thrownText([&] { run(a->sendJson(Json {{"late", true}})); }), "Channel closed");
    EXPECT_THROW(run(std::move(first)), SocketError);
    EXPECT_TRUE(a->closed());
    auto got = run(b->next()); // what was written before the close
    ASSERT_TRUE(got);
    // The data without the 36-byte id. The large frame had been written whole before the close, so
    // it still arrives and can be opened.
    EXPECT_EQ(got->data.size(), 600000);
    EXPECT_FALSE(run(b->next())); // and then the stream just ends
}

} // namespace
