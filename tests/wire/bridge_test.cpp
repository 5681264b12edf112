// The bridge: its frames, the client against the real server and against a scripted one that
// misbehaves, and the server against hostile clients.
#include "bridge_server.h"
#include "base/errors.h"
#include "crypto/crypto.h"
#include "crypto/identity.h"
#include "test_util.h"
#include "wire/bridge_client.h"

#include <QElapsedTimer>
#include <QSignalSpy>

using namespace palvero;
using namespace palvero::test;

namespace {

// Building helpers return a whole wire frame, while BridgeFrame::parse takes the payload alone, so
// the 4-byte length prefix has to come off first.
QByteArray payloadOf(const QByteArray &frame) { return frame.mid(4); }

// ---- Frames

TEST(BridgeFrames, ParseAndBuild)
{
    // Each payload starts with its kind byte: 0 for JSON control, 1 for data. "short data" has 1 +
    // 3 bytes, one less than the 5 that the kind and a four-byte sid need. A null error still
    // demands a throw; only the wording is left open.
    const struct {
        const char *label;
        QByteArray payload;
        const char *error; // nullptr: parses
    } cases[] = {
        {"empty", "", "Empty bridge frame"},
        {"control list", QByteArray(1, 0) + "[1,2]", "Bridge control must be an object"},
        {"control not JSON", QByteArray(1, 0) + "{nope", nullptr},
        {"control bad UTF-8", QByteArray(1, 0) + "{\"t\":\"\xff\"}", nullptr},
        {"kind 2", QByteArray(1, 2) + "abcd", "Unknown bridge frame kind 2"},
        {"short data", QByteArray(1, 1) + "abc", "Short bridge data frame"},
    };
    for (const auto &c : cases) {
        const std::string text = thrownText([&] { BridgeFrame::parse(c.payload); });
        if (c.error)
            EXPECT_EQ(text, c.error) << c.label;
        else
            EXPECT_FALSE(text.empty()) << c.label; // a format error of its own words
    }

    // Data with no bytes behind the header is valid: the payload is then exactly the 5 bytes of
    // kind and sid.
    const BridgeFrame empty = BridgeFrame::parse(payloadOf(bridgeData(7, {})));
    EXPECT_EQ(empty.sid, 7);
    EXPECT_TRUE(empty.data.isEmpty());
    // 4294967295 is the largest sid four bytes can hold. Read back through a signed 32-bit type it
    // would turn into -1, the value that marks a control frame.
    const QByteArray top = bridgeData(4294967295LL, "xyz");
    // 4 bytes of length, 5 of kind and sid, 3 of "xyz": 12 in all.
    EXPECT_EQ(top.size(), 4 + 5 + 3);
    const BridgeFrame max = BridgeFrame::parse(payloadOf(top));
    EXPECT_EQ(max.sid, 4294967295LL);
    EXPECT_EQ(max.data, "xyz");
    const BridgeFrame control = BridgeFrame::parse(payloadOf(bridgeControl(Json {{"t", "ping"}})));
    ASSERT_TRUE(control.control);
    // A control frame has no session, and -1 lies outside the 0 to 4294967295 range of real sids.
    EXPECT_EQ(control.sid, -1);
    EXPECT_EQ((*control.control)["t"], "ping");
}

TEST(BridgeFrames, IceServers)
{
    // Five entries go in and two come out, in their order: the array form of "urls", the bare 5
    // and the entry without "urls" are each dropped without spoiling the rest.
    const auto list = readIceServers(Json::parse(R"([{"urls":"stun:a:3478"},{"urls":["stun:b"]},5,
        {"urls":"turn:c:3478","username":"u","credential":"p"},{"username":"x"}])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ((*list)[0]["urls"], "stun:a:3478");
    EXPECT_EQ((*list)[1], Json::parse(R"({"urls":"turn:c:3478","username":"u","credential":"p"})"));
    // A value that is not an array gives no list at all, which callers can tell apart from an
    // empty one.
    EXPECT_FALSE(readIceServers(Json::parse(R"({"urls":"stun:a"})")));
}

// ---- A scripted server: the test decides every frame.

struct ScriptedServer {
    TcpListener listener;
    // Holds the latest connection only: when the client reconnects, conn and reader are both
    // replaced, and accepted is what tells the attempts apart. It is null until the first client
    // arrives, so a test waits for it before calling send, raw or next.
    std::shared_ptr<SocketTransport> conn;
    std::unique_ptr<FrameReader> reader;
    int accepted = 0;

    ScriptedServer()
    {
        // The handler is set before listening starts, so no connection can arrive without one.
        listener.onConnection = [this](int fd) {
            ++accepted;
            conn = std::make_shared<SocketTransport>(fd);
            reader = std::make_unique<FrameReader>(conn);
        };
        // Port 0 lets the system pick a free port, which port() then reports.
        listener.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return listener.serverPort(); }
    void send(const Json &m) { conn->add(bridgeControl(m)); }
    void raw(const QByteArray &bytes) { conn->add(bytes); }
    // The next control message from the client, skipping nothing.
    Json next()
    {
        // Waits up to 5 seconds. The end of the stream becomes a null Json, and a data frame
        // becomes {"data": sid} without its bytes, so tests can compare any message with one
        // expression.
        const auto frame = run(reader->next(5000));
        if (!frame) return Json();
        const BridgeFrame f = BridgeFrame::parse(frame->view());
        return f.control ? *f.control : Json {{"data", f.sid}};
    }
    // Brings the client online: hello, its auth, ready.
    void welcome(const Json &ready = Json {{"t", "ready"}, {"ice", Json::array()}})
    {
        // A failed ASSERT leaves only this helper, not the test that called it; callers therefore
        // check for the online state themselves.
        ASSERT_TRUE(waitFor([&] { return conn != nullptr; }));
        send(Json {{"t", "hello"}, {"challenge", base64Encode(QByteArray(32, 'c')).toStdString()}});
        // The auth message has to be taken off the stream here, or the test's first next() would
        // return it in place of the message it expects. Its signature is not checked on this path.
        const Json auth = next();
        ASSERT_EQ(auth.value("t", ""), "auth");
        send(ready);
    }
};

std::unique_ptr<BridgeClient> clientFor(quint16 port, const QString &name = "An", std::optional<QString> token = std::nullopt,
                                        Identity id = Identity::generate("x"))
{
    id.setName(name);
    auto c = std::make_unique<BridgeClient>("127.0.0.1", id, [name] { return name; }, port, token);
    // Shrinks the unit of the reconnect wait: 30 "seconds" last 600 ms here.
    c->secondMs = 20;
    c->connectTimeoutMs = 2000;
    // Governs how long an unanswered open() waits, so tests of silence take about a third of a
    // second.
    c->openTimeoutMs = 300;
    return c;
}

// Asks for a session without waiting: the transport or the failure's text lands in the outputs.
void openLater(BridgeClient &client, const QString &peer, std::shared_ptr<Transport> *session, std::string *failure)
{
    // The lambda captures nothing on purpose. Parameters are copied into the coroutine's frame,
    // whereas captures would stay in the closure, which is gone at the end of this statement while
    // the coroutine may still be suspended. The client and both output variables must outlive the
    // request.
    startDetached([](BridgeClient *client, QString peer, std::shared_ptr<Transport> *session, std::string *failure) -> QCoro::Task<void> {
        try {
            QCoro::Task<std::shared_ptr<Transport>> opening = client->open(peer);
            auto t = co_await opening;
            // Either output may be null when the caller does not care about that result.
            if (session) *session = t;
        } catch (const Error &e) {
            if (failure) *failure = e.what();
        }
    }(&client, peer, session, failure), "open");
}

TEST(BridgeClient, AuthSignsTheChallengeAndReadyBringsTheRoster)
{
    ScriptedServer server;
    Identity id = Identity::generate("x");
    // The identity is passed in, not generated inside clientFor, because the test needs its public
    // key to verify the signature.
    auto client = clientFor(server.port(), "An", "ĐV-01", id);
    run(client->start());
    ASSERT_TRUE(waitFor([&] { return server.conn != nullptr; }));
    // An open TCP connection is not enough to be online; the client stays in connecting until
    // "ready" has come.
    EXPECT_EQ(client->state(), BridgeState::connecting);
    const QByteArray challenge = crypto::randomBytes(32);
    server.send(Json {{"t", "hello"}, {"challenge", base64Encode(challenge).toStdString()}});
    const Json auth = server.next();
    EXPECT_EQ(auth["t"], "auth");
    EXPECT_EQ(auth["v"], 1);
    EXPECT_EQ(auth["id"], id.id().toStdString());
    EXPECT_EQ(auth["name"], "An");
    EXPECT_EQ(auth["token"], "ĐV-01");
    const QByteArray sig = *base64DecodeText(toQString(auth["sig"]));
    // The signed bytes are the tag followed directly by the raw challenge, not its Base64 text.
    // The check below, with a newline in between, pins down that there is no separator.
    EXPECT_TRUE(Identity::verify(QByteArray("palvero-bridge-v1") + challenge, sig, id.publicKey()));
    EXPECT_FALSE(Identity::verify(QByteArray("palvero-bridge-v1\n") + challenge, sig, id.publicKey()));

    const QString a(40, 'a'), b(40, 'b');
    // Of four peers two remain: "nope" and 7 are not ids, while b is kept although it has no name.
    // The name "  Lan  " is trimmed, and the ICE entry whose "urls" is a number is dropped,
    // leaving one.
    server.send(Json::parse(R"({"t":"ready","ice":[{"urls":"stun:s:3478"},{"urls":1}],
        "peers":[{"id":")" + a.toStdString() + R"(","name":"  Lan  "},{"id":"nope"},7,{"id":")" + b.toStdString() + R"("}]})"));
    ASSERT_TRUE(waitFor([&] { return client->state() == BridgeState::online; }));
    EXPECT_TRUE(client->rosterTracked());
    EXPECT_EQ(client->roster().size(), 2u);
    EXPECT_EQ(*client->roster().find(a), "Lan");
    EXPECT_EQ(client->iceServers().size(), 1);
    EXPECT_TRUE(client->isPeerOnline(a));
    EXPECT_FALSE(client->isPeerOnline(QString(40, 'c')));

    // Malformed frames are dropped and the connection stays.
    server.raw(encodeFrame(QByteArray(1, 2) + "x"));
    server.raw(encodeFrame(QByteArray(1, 0) + "[1]"));
    server.raw(encodeFrame(QByteArray(1, 0) + "{bad"));
    server.send(Json {{"t", "online"}, {"id", 5}});
    // This valid message doubles as a marker: frames are handled in order, so once Chi is online
    // the bad ones before it have been dealt with.
    server.send(Json {{"t", "online"}, {"id", QString(40, 'c').toStdString()}, {"name", "Chi"}});
    ASSERT_TRUE(waitFor([&] { return client->isPeerOnline(QString(40, 'c')); }));
    server.send(Json {{"t", "offline"}, {"id", a.toStdString()}});
    // The ping serves the same purpose for "offline": when the pong is back, a's departure has
    // been handled and can be checked without waiting.
    server.send(Json {{"t", "ping"}});
    EXPECT_EQ(server.next()["t"], "pong");
    EXPECT_FALSE(client->isPeerOnline(a));
    EXPECT_EQ(client->state(), BridgeState::online);
    // Still the first connection. Had a malformed frame cost the connection, the client would have
    // come back and raised the count.
    EXPECT_EQ(server.accepted, 1);

    // A server without a roster: everyone counts as reachable while online.
    server.send(Json {{"t", "ready"}, {"roster", false}, {"peers", Json::array({Json {{"id", a.toStdString()}}})}});
    ASSERT_TRUE(waitFor([&] { return !client->rosterTracked(); }));
    // With "roster" false the peer list sent in the same message is not taken over, and the one
    // from the earlier "ready" is cleared.
    EXPECT_TRUE(client->roster().empty());
    EXPECT_TRUE(client->isPeerOnline(QString(40, 'd')));
    run(client->stop());
    EXPECT_EQ(client->state(), BridgeState::off);
    // The rule that everyone is reachable holds only while online, so stopping ends it even for an
    // untracked roster.
    EXPECT_FALSE(client->isPeerOnline(QString(40, 'd')));
}

TEST(BridgeClient, ReconnectWaitsLonger)
{
    // A port nobody listens on: every connect is refused at once.
    quint16 closed;
    {
        // The listener lives only for this block. It reserves a port number the system considers
        // free and then closes it, so later connects meet a refusal.
        TcpListener l;
        l.listen(QHostAddress::LocalHost, 0);
        closed = l.serverPort();
    }
    auto client = clientFor(closed);
    QList<int> waits;
    QObject::connect(client.get(), &BridgeClient::changed, [&] {
        if (client->state() == BridgeState::failed) {
            // The timer is set right after the failure is told.
            QTimer::singleShot(0, [&] {
                // Reads the wait as a multiple of secondMs, so the list holds the nominal seconds.
                // The check for a positive value skips moments at which no timer is pending.
                if (client->pendingReconnectMs() > 0) waits << client->pendingReconnectMs() / client->secondMs;
            });
        }
    });
    run(client->start());
    ASSERT_TRUE(waitFor([&] { return waits.size() >= 7; }, 10000));
    // The wait doubles from 1 to 16, and the next step, 32, is cut to 30 and stays there. Seven
    // entries need the first six waits to pass: 61 units of 20 ms, about 1.2 seconds, well inside
    // the 10-second limit.
    EXPECT_EQ(waits.mid(0, 7), (QList<int> {1, 2, 4, 8, 16, 30, 30}));
    ASSERT_TRUE(client->lastError());
    EXPECT_TRUE(client->lastError()->startsWith("Không kết nối được máy trung chuyển: ")) << client->lastError()->toStdString();
    // The first part of the text is the client's own, the rest comes from the system, so only the
    // word "refused" is looked for, in either case.
    EXPECT_TRUE(client->lastError()->contains("refused", Qt::CaseInsensitive));
    // Stopped: a late timer does nothing.
    run(client->stop());
    const int before = waits.size();
    // A condition that never holds turns waitFor into a plain pause that keeps the event loop
    // running.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(client->state(), BridgeState::off);
    EXPECT_EQ(waits.size(), before);
    // The pause is shorter than the longest wait, so this check matters too: -1 says no timer is
    // left, not merely that none was due yet.
    EXPECT_EQ(client->pendingReconnectMs(), -1);
}

TEST(BridgeClient, OpensSessionsAndLosesThemWithTheServer)
{
    ScriptedServer server;
    auto client = clientFor(server.port());
    run(client->start());
    ASSERT_TRUE(waitFor([&] { return server.conn != nullptr; }));
    // Still connecting: refused at once.
    EXPECT_EQ(thrownText([&] { run(client->open(QString(40, 'b'))); }), "Chưa kết nối máy trung chuyển");
    server.welcome();
    ASSERT_TRUE(waitFor([&] { return client->state() == BridgeState::online; }));

    // No answer: the request times out.
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(thrownText([&] { run(client->open(QString(40, 'b'))); }), "Máy trung chuyển không trả lời");
    // The limit is 300 ms; asking for 250 leaves room for a timer that fires a little early and
    // still shows that the client really waited.
    EXPECT_GE(t.elapsed(), 250);
    // The request had been sent although nobody answered. Reading it here keeps it from being
    // mistaken for the next open.
    EXPECT_EQ(server.next()["t"], "open");

    // An answered open, data both ways, and an error tied to another open.
    std::shared_ptr<Transport> session;
    std::string refused;
    // The script must answer from this same thread, so the request runs detached; waiting for
    // open() here would time out before "opened" could be sent.
    openLater(*client, QString(40, 'b'), &session, nullptr);
    const Json open = server.next();
    ASSERT_EQ(open["t"], "open");
    EXPECT_EQ(open["to"], QString(40, 'b').toStdString());
    // "rid" is copied from the request, which is how an answer finds its open(). The sid is the
    // largest possible one, to take it through the client's whole path.
    server.send(Json {{"t", "opened"}, {"rid", open["rid"]}, {"sid", 4294967295LL}, {"peer", QString(40, 'b').toStdString()}});
    ASSERT_TRUE(waitFor([&] { return session != nullptr; }));
    EXPECT_EQ(session->where(), QString("qua 127.0.0.1:%1").arg(server.port()));
    EXPECT_TRUE(session->isRelayed());
    session->add("xin chào");
    EXPECT_EQ(server.next(), (Json {{"data", 4294967295LL}}));
    server.raw(bridgeData(4294967295LL, "chào"));
    // No session has sid 99. Its data must neither reach the open session nor end the connection,
    // which the next request still uses.
    server.raw(bridgeData(99, "not ours"));
    EXPECT_EQ(run(session->read(2000)), QByteArray("chào"));

    openLater(*client, QString(40, 'c'), nullptr, &refused);
    const Json second = server.next();
    // An error carrying a "rid" fails just the matching open().
    server.send(Json {{"t", "error"}, {"rid", second["rid"]}, {"msg", "Người nhận không trực tuyến"}});
    ASSERT_TRUE(waitFor([&] { return !refused.empty(); }));
    EXPECT_EQ(refused, "Người nhận không trực tuyến");
    EXPECT_FALSE(client->lastError()); // tied to its open, so not a general error

    // The server goes: the session's input ends and a pending open fails with the same words.
    std::string lost;
    openLater(*client, QString(40, 'd'), nullptr, &lost);
    EXPECT_EQ(server.next()["t"], "open");
    // Ends the connection from the server's side while one session is open and one request is
    // still unanswered, so both kinds of loss are seen at once.
    server.conn->destroy();
    ASSERT_TRUE(waitFor([&] { return !lost.empty(); }));
    EXPECT_EQ(lost, "Máy trung chuyển đã đóng kết nối");
    EXPECT_FALSE(run(session->read(2000)));
    EXPECT_EQ(client->state(), BridgeState::failed);
    EXPECT_EQ(client->sessionCount(), 0);
    run(client->stop());
}

TEST(BridgeClient, IncomingSessionsAreCappedAndClosedOnesForgotten)
{
    ScriptedServer server;
    auto client = clientFor(server.port());
    QList<std::shared_ptr<Transport>> arrived;
    QObject::connect(client.get(), &BridgeClient::incoming,
                     [&](const QString &, std::shared_ptr<Transport> t) { arrived << t; });
    run(client->start());
    server.welcome();
    ASSERT_TRUE(waitFor([&] { return client->state() == BridgeState::online; }));
    // The client takes at most 64 sessions. Sids 1 to 64 fill the limit, and the 65th is answered
    // with a "close" for its own sid without being announced.
    for (int sid = 1; sid <= 65; ++sid) server.send(Json {{"t", "incoming"}, {"sid", sid}, {"peer", QString(40, 'b').toStdString()}});
    // An invalid peer id is dropped without any reply: the next message the server reads after the
    // close for 65 is the one for sid 1, further down.
    server.send(Json {{"t", "incoming"}, {"sid", 70}, {"peer", "not a peer"}});
    const Json refused = server.next();
    EXPECT_EQ(refused, (Json {{"t", "close"}, {"sid", 65}}));
    // No waiting is needed: frames are handled in order, so the reply to number 65 means the first
    // 64 have already been announced.
    EXPECT_EQ(arrived.size(), 64);
    EXPECT_EQ(client->sessionCount(), 64);

    server.send(Json {{"t", "closed"}, {"sid", 3}});
    server.send(Json {{"t", "closed"}, {"sid", 1234}}); // unknown: nothing
    ASSERT_TRUE(waitFor([&] { return client->sessionCount() == 63; }));
    // Sids start at 1 and the list at 0, so arrived[2] is sid 3, the session the server just
    // closed.
    EXPECT_FALSE(run(arrived[2]->read(1000)));
    // Ending a session from this side tells the server once.
    arrived[0]->destroy();
    arrived[0]->destroy();
    EXPECT_EQ(server.next(), (Json {{"t", "close"}, {"sid", 1}}));
    run(client->stop());
}

TEST(BridgeClient, ReadyResetsTheWaitAndADroppedBacklogFreesTheConnection)
{
    ScriptedServer server;
    auto client = clientFor(server.port());
    int failures = 0;
    QObject::connect(client.get(), &BridgeClient::changed, [&] { failures += client->state() == BridgeState::failed; });
    run(client->start());
    // Two connections closed at once: the waits grow...
    for (int i = 1; i <= 2; ++i) {
        // Waiting for the count, not for conn, makes sure the new connection is the one destroyed;
        // conn still holds the previous one until the next is accepted.
        ASSERT_TRUE(waitFor([&] { return server.accepted == i; }));
        server.conn->destroy();
        ASSERT_TRUE(waitFor([&] { return client->state() == BridgeState::failed; }));
    }
    // backoff() is the wait the next failure will use: it starts at 1, and two failures make it 2
    // and then 4.
    EXPECT_EQ(client->backoff(), 4);
    // ...until "ready", after which the next wait is one second again.
    ASSERT_TRUE(waitFor([&] { return server.accepted == 3; }));
    server.welcome();
    ASSERT_TRUE(waitFor([&] { return client->state() == BridgeState::online; }));
    EXPECT_EQ(client->backoff(), 1);

    // A session nobody reads holds the connection back; once it is destroyed the rest flows.
    std::shared_ptr<Transport> session;
    QObject::connect(client.get(), &BridgeClient::incoming, [&](const QString &, std::shared_ptr<Transport> t) { session = t; });
    server.send(Json {{"t", "incoming"}, {"sid", 9}, {"peer", QString(40, 'b').toStdString()}});
    ASSERT_TRUE(waitFor([&] { return session != nullptr; }));
    const QByteArray piece(256 * 1024, 'z');
    for (int i = 0; i < 24; ++i) server.raw(bridgeData(9, piece)); // 6 MiB, over the 4 MiB bound
    // Sent behind the 6 MiB on the same stream, so whether Chi shows up tells whether the client
    // is still reading.
    server.send(Json {{"t", "online"}, {"id", QString(40, 'c').toStdString()}, {"name", "Chi"}});
    // Sessions opened over the bridge are RelayTransports, which makes the cast valid; unread()
    // and the bound are not part of Transport.
    ASSERT_TRUE(waitFor([&] { return static_cast<RelayTransport *>(session.get())->unread() > RelayTransport::kInboxBound; }));
    // Pauses long enough for the message to get through if the client had gone on reading, so the
    // check below does not pass merely by being early.
    waitFor([] { return false; }, 200);
    EXPECT_FALSE(client->isPeerOnline(QString(40, 'c'))); // still held back
    // Destroying the session gives up its backlog. The client then reads on, and data still
    // arriving for sid 9 must not block it again.
    session->destroy();
    EXPECT_TRUE(waitFor([&] { return client->isPeerOnline(QString(40, 'c')); }));
    EXPECT_EQ(client->state(), BridgeState::online);
    run(client->stop());
}

// ---- The real server

struct RealBridge {
    BridgeServer server;
    // A constructor cannot use ASSERT, which returns from its function, so a failed listen() is
    // reported here but does not stop the test.
    explicit RealBridge(BridgeServerConfig c = localConfig()) : server(std::move(c)) { EXPECT_TRUE(server.listen()); }
    static BridgeServerConfig localConfig()
    {
        BridgeServerConfig c;
        c.listen = QHostAddress::LocalHost;
        // The system chooses the port; clients must take it from server.port(), never from this
        // config.
        c.port = 0;
        c.ice = Json::parse(R"([{"urls":"stun:stun.example:3478"}])");
        return c;
    }
};

TEST(BridgeServer, RelaysBetweenTwoNodes)
{
    RealBridge bridge;
    Identity ia = Identity::generate("x"), ib = Identity::generate("x");
    auto a = clientFor(bridge.server.port(), "An", std::nullopt, ia);
    auto b = clientFor(bridge.server.port(), "Bình", std::nullopt, ib);
    std::shared_ptr<Transport> atB;
    QString from;
    // Connected before either client starts, so an incoming session cannot be missed.
    QObject::connect(b.get(), &BridgeClient::incoming, [&](const QString &peer, std::shared_ptr<Transport> t) {
        from = peer;
        atB = t;
    });
    run(a->start());
    run(b->start());
    // Waits for both directions, since a can only ask for b once the server has both online, and
    // the roster checks below need b's entry.
    ASSERT_TRUE(waitFor([&] { return a->isPeerOnline(ib.id()) && b->isPeerOnline(ia.id()); }));
    EXPECT_EQ(*a->roster().find(ib.id()), "Bình");
    EXPECT_EQ(a->iceServers().size(), 1);

    std::shared_ptr<Transport> atA = run(a->open(ib.id()));
    ASSERT_TRUE(waitFor([&] { return atB != nullptr; }));
    EXPECT_EQ(from, ia.id());
    // More than one bridge frame's worth, both ways, arrives whole and in order.
    QByteArray big(3 * 1024 * 1024 + 5, Qt::Uninitialized);
    // The pattern repeats every 256 bytes, so any shift that is not a multiple of 256 shows up as
    // a difference. The 5 extra bytes leave an uneven last piece.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    atA->add(big);
    QByteArray got;
    // read() hands out whatever has arrived, so the pieces are joined until the size is reached. A
    // null chunk means the input ended early; the ASSERT stops there before it is dereferenced.
    while (got.size() < big.size()) {
        auto chunk = run(atB->read(5000));
        ASSERT_TRUE(chunk);
        got += *chunk;
    }
    EXPECT_EQ(got, big);
    atB->add("ok");
    EXPECT_EQ(run(atA->read(5000)), QByteArray("ok"));

    // One end closes: the other's input ends.
    atA->destroy();
    EXPECT_FALSE(run(atB->read(5000)));
    EXPECT_TRUE(waitFor([&] { return bridge.server.sessionCount() == 0; }));
    // A node leaving is told to the others.
    run(b->stop());
    EXPECT_TRUE(waitFor([&] { return !a->isPeerOnline(ib.id()); }));
    run(a->stop());
}

TEST(BridgeServer, UnitCodeAndRosterSettings)
{
    BridgeServerConfig c = RealBridge::localConfig();
    c.token = "ĐV-01";
    c.roster = false;
    RealBridge bridge(c);
    auto wrong = clientFor(bridge.server.port(), "An", "ĐV-02");
    auto right = clientFor(bridge.server.port(), "Bình", "ĐV-01");
    run(wrong->start());
    run(right->start());
    ASSERT_TRUE(waitFor([&] { return right->state() == BridgeState::online; }));
    ASSERT_TRUE(waitFor([&] { return wrong->state() == BridgeState::failed; }));
    EXPECT_FALSE(right->rosterTracked());
    EXPECT_TRUE(right->isPeerOnline(QString(40, 'e')));
    // Only clients that passed authentication count, so the one with the wrong code does not
    // appear here.
    EXPECT_EQ(bridge.server.onlineCount(), 1);
    run(wrong->stop());
    run(right->stop());
}

// A host name is looked up and every address tried: "localhost" may give ::1 first, where
// this server does not listen.
TEST(BridgeServer, ReachedByNameOverAnyOfItsAddresses)
{
    RealBridge bridge;
    Identity id = Identity::generate("x");
    BridgeClient client("localhost", id, [] { return QString("An"); }, bridge.server.port(), std::nullopt);
    run(client.start());
    ASSERT_TRUE(waitFor([&] { return client.state() == BridgeState::online; }));
    // where() shows the host as it was configured, not the address that finally answered.
    EXPECT_EQ(client.where(), QString("localhost:%1").arg(bridge.server.port()));
    run(client.stop());

    // The .invalid ending is reserved and never resolves, so the attempt fails at the lookup and
    // the port plays no part.
    BridgeClient nowhere("no-such-host.invalid", id, [] { return QString("An"); }, 45900, std::nullopt);
    run(nowhere.start());
    // The time a failed lookup takes is up to the system's resolver, hence the longer limit.
    ASSERT_TRUE(waitFor([&] { return nowhere.state() == BridgeState::failed; }, 15000));
    EXPECT_TRUE(nowhere.lastError()->contains("Failed host lookup")) << nowhere.lastError()->toStdString();
    run(nowhere.stop());
}

// One node cannot take up another's session slots; a third still gets through.
TEST(BridgeServer, SessionsBetweenTwoNodesAreCapped)
{
    RealBridge bridge;
    Identity ia = Identity::generate("x"), ib = Identity::generate("x"), ic = Identity::generate("x");
    auto a = clientFor(bridge.server.port(), "An", std::nullopt, ia);
    auto b = clientFor(bridge.server.port(), "Bình", std::nullopt, ib);
    auto c = clientFor(bridge.server.port(), "Chi", std::nullopt, ic);
    for (auto *x : {a.get(), b.get(), c.get()}) run(x->start());
    ASSERT_TRUE(waitFor([&] { return a->isPeerOnline(ib.id()) && c->isPeerOnline(ib.id()); }));
    QList<std::shared_ptr<Transport>> held;
    // Eight opens succeed and the ninth is refused, which ends the loop. Without a limit, nine
    // would be held and the size check below would fail.
    for (int i = 0; i < 9; ++i) {
        std::string failure;
        try {
            held << run(a->open(ib.id()));
        } catch (const Error &e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            EXPECT_EQ(failure, "Quá nhiều phiên đang mở");
            break;
        }
    }
    EXPECT_EQ(held.size(), 8);
    // The limit counts per pair of nodes: b already has 8 sessions with a and still accepts one
    // from c.
    EXPECT_NO_THROW(held << run(c->open(ib.id())));
    for (auto *x : {a.get(), b.get(), c.get()}) run(x->stop());
}

// Hostile clients change nothing for the others.
TEST(BridgeServer, SurvivesHostileClients)
{
    RealBridge bridge;
    Identity ia = Identity::generate("x"), ib = Identity::generate("x");
    auto a = clientFor(bridge.server.port(), "An", std::nullopt, ia);
    auto b = clientFor(bridge.server.port(), "Bình", std::nullopt, ib);
    std::shared_ptr<Transport> atB;
    QObject::connect(b.get(), &BridgeClient::incoming, [&](const QString &, std::shared_ptr<Transport> t) { atB = t; });
    run(a->start());
    run(b->start());
    ASSERT_TRUE(waitFor([&] { return a->isPeerOnline(ib.id()); }));
    std::shared_ptr<Transport> atA = run(a->open(ib.id()));
    ASSERT_TRUE(waitFor([&] { return atB != nullptr; }));
    // The sid of the live session, so that the frames below name something real and are not
    // ignored just for being unknown.
    const qint64 sid = static_cast<RelayTransport *>(atA.get())->sid();

    // Opens a bare TCP connection that speaks only the frames a test writes. The reader is
    // returned with its transport because the server's hello has to be read before any answer.
    auto attacker = [&]() {
        auto t = run(connectTcp(QHostAddress::LocalHost, bridge.server.port(), 2000));
        return std::make_pair(t, std::make_unique<FrameReader>(t));
    };
    // Unauthenticated: "open" answered with an error, data and "close" for the live session ignored.
    auto [t1, r1] = attacker();
    EXPECT_EQ(BridgeFrame::parse(run(r1->next(2000))->view()).control->value("t", ""), "hello");
    t1->add(bridgeControl(Json {{"t", "open"}, {"rid", 1}, {"to", ib.id().toStdString()}}));
    const Json answer = *BridgeFrame::parse(run(r1->next(2000))->view()).control;
    EXPECT_EQ(answer["t"], "error");
    EXPECT_EQ(answer["rid"], 1);
    t1->add(bridgeData(sid, "injected"));
    t1->add(bridgeControl(Json {{"t", "close"}, {"sid", sid}}));
    t1->add(encodeFrame(QByteArray(1, 7)));
    // The explicit length 7 is needed because the literal contains zero bytes. It is a complete
    // frame, length 3 with kind 0 and an object without "t". Then "garb" stands where the next
    // length is read, 0x67617262 or over 1.7 billion bytes.
    t1->add(QByteArray("\x00\x00\x00\x03\x00{}", 7) + QByteArray("garbage"));
    // Authenticated with a key that is not its id.
    auto [t2, r2] = attacker();
    const Json hello = *BridgeFrame::parse(run(r2->next(2000))->view()).control;
    Identity fake = Identity::generate("x");
    // The signature itself is correct for this challenge and for the key sent along; what does not
    // fit is the id, which belongs to a. So the refusal can only come from comparing id and key.
    const QByteArray sig = fake.sign(QByteArray("palvero-bridge-v1") + *base64DecodeText(toQString(hello["challenge"])));
    t2->add(bridgeControl(Json {{"t", "auth"}, {"v", 1}, {"id", ia.id().toStdString()},
                                {"pub", base64Encode(fake.publicKey()).toStdString()}, {"sig", base64Encode(sig).toStdString()}, {"name", "An"}}));
    EXPECT_EQ(BridgeFrame::parse(run(r2->next(2000))->view()).control->value("t", ""), "error");
    EXPECT_FALSE(run(r2->next(2000))); // and closed
    // An oversize frame ends only that connection.
    auto [t3, r3] = attacker();
    // Only a length prefix of 2147483647 and no payload: the server has to judge the number
    // itself, without waiting for the bytes.
    t3->add(QByteArray("\x7f\xff\xff\xff", 4));
    run(r3->next(2000)); // hello
    EXPECT_FALSE(run(r3->next(2000)));

    atA->add("still here");
    EXPECT_EQ(run(atB->read(5000)), QByteArray("still here"));
    EXPECT_TRUE(a->isPeerOnline(ib.id()));
    // Only a and b count, although t1 is still connected. The single session shows that the
    // "close" sent over t1 with its sid had no effect.
    EXPECT_EQ(bridge.server.onlineCount(), 2);
    EXPECT_EQ(bridge.server.sessionCount(), 1);
    t1->destroy();
    run(a->stop());
    run(b->stop());
}

} // namespace
