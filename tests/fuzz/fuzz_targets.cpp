#include <cstdio>
#include "fuzz_targets.h"

#include "base/errors.h"
#include "wire/protocol.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace palvero::fuzz {

void frames(const uint8_t *data, size_t size)
{
    // An empty input has no byte to take the chunk size from. Otherwise the size lies between 1
    // and 17: a first byte of 20 gives 20 % 17 + 1 = 4.
    if (size == 0) return;
    // The first byte picks the chunk size, so the fuzzer explores every way of splitting.
    const size_t chunk = size_t(data[0] % 17) + 1;
    FrameDecoder d;
    size_t total = 0;
    try {
        for (size_t i = 1; i < size; i += chunk) {
            const size_t n = std::min(chunk, size - i);
            d.push(QByteArray(reinterpret_cast<const char *>(data + i), qsizetype(n)));
            while (auto f = d.next()) {
                // A frame over the limit should have been refused by the decoder, so getting one
                // here is a failure.
                if (f->size() > kMaxFramePayload) std::abort();
                // Counts the payload and the four bytes of its length prefix.
                total += size_t(f->size()) + 4;
                // Has its own try because a payload that is not JSON says nothing about the
                // framing; the frames after it must still come out.
                try {
                    decodeJson(f->view());
                } catch (const FormatError &) {
                }
            }
        }
    } catch (const FormatError &) {
        // Skips the count below, since the chunks after the framing error were never pushed.
        return;
    }
    // Every byte after the first must be in a returned frame or still buffered. With 12 input
    // bytes, one frame of 3 counts as 7 and leaves 4 buffered, together 11.
    if (total + size_t(d.buffered()) != size - 1) std::abort(); // bytes lost or invented
}

// The second decode has no try around it: failing to read our own output escapes as an exception
// and stops the run. contains() is false for anything but an object, so the lookups by key at the
// end never touch an array or a number. Their results are dropped, as the calls only have to cope
// with any type.
void json(const uint8_t *data, size_t size)
{
    Json j;
    try {
        j = decodeJson(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const FormatError &) {
        return;
    }
    // What was accepted re-encodes and decodes to the same value.
    if (decodeJson(encodeJson(j)) != j) std::abort();
    (void)cleanDisplayName(j.contains("name") ? j["name"] : Json());
    (void)isUuid(j.contains("id") ? j["id"] : Json());
}

} // namespace palvero::fuzz

#include "wire/secure_channel.h"

#include <QDeadlineTimer>
#include <QTimer>

namespace palvero::fuzz {

namespace {
// Fixed seeds give the same keys and the same peer id in every run, so a saved input meets the
// same identity when it is replayed.
const Identity &victimIdentity()
{
    static const Identity id = Identity::fromSeeds(QByteArray(32, 'v'), QByteArray(32, 'w'), "victim");
    return id;
}
// Other seeds than victimIdentity, so the two sides of a handshake never share an id.
const Identity &attackerIdentity()
{
    static const Identity id = Identity::fromSeeds(QByteArray(32, 'a'), QByteArray(32, 'b'), "attacker");
    return id;
}

// The coroutines below write here through a reference, so an Outcome must live until its task has
// finished.
struct Outcome {
    bool done = false;
    bool failed = false;
    std::shared_ptr<SecureChannel> channel;
};

// The transport and the identity are taken by value and so live in the coroutine frame. Only
// HandshakeException is expected; any other exception skips `done`, which hello then reports by
// aborting.
QCoro::Task<void> handshakeInto(std::shared_ptr<Transport> t, Identity id, bool outgoing, Outcome &out)
{
    try {
        out.channel = co_await SecureChannel::handshake(t, id, std::nullopt, outgoing);
    } catch (const HandshakeException &) {
        out.failed = true;
    }
    out.done = true;
}

QCoro::Task<void> consume(std::shared_ptr<SecureChannel> ch, Outcome &out)
{
    try {
        // The records themselves do not matter; next() is called until it returns nothing, which
        // is the end of the stream.
        while (co_await ch->next()) {
        }
    } catch (const FormatError &) {
        out.failed = true;
        ch->close(); // what the node does on the first bad frame
    }
    out.done = true;
}
} // namespace

void hello(const uint8_t *data, size_t size)
{
    auto [ours, theirs] = MemoryTransport::pair();
    Outcome out;
    auto task = handshakeInto(ours, victimIdentity(), false, out);
    // The bytes go in a correct frame, so they reach the code that reads the hello instead of
    // failing on the length prefix.
    theirs->add(encodeFrame(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size))));
    theirs->destroy(); // the peer says nothing more: no hang waiting for it
    // No event loop runs in between: once the transport is destroyed, the handshake must already
    // have ended.
    if (!out.done) std::abort();
    // Exactly one of the two must hold: a failure without a channel, or a channel without a
    // failure. Both or neither aborts.
    if (out.failed == bool(out.channel)) std::abort();
}

// Completes a real handshake first, so the sending side holds valid keys and the input can get
// past the encryption. After that the input is a small script of records that a reader coroutine
// consumes as they are added.
void channel(const uint8_t *data, size_t size)
{
    auto [v, a] = MemoryTransport::pair();
    Outcome victim, attacker;
    auto hv = handshakeInto(v, victimIdentity(), false, victim);
    auto ha = handshakeInto(a, attackerIdentity(), true, attacker);
    if (!victim.channel || !attacker.channel) std::abort();
    Outcome reading;
    auto reader = consume(victim.channel, reading);
    // Advances for each sealed record, damaged or not, and stays put for raw bytes, so that each
    // nonce follows from the number of records sealed before it.
    quint64 counter = 0;
    size_t i = 0;
    // Records: an op byte, a length, then bytes sent raw, sealed, or sealed and then damaged.
    while (i + 2 <= size && !reading.done) {
        const uint8_t op = data[i];
        // The top bit of the op multiplies the length by 64, and the result is cut to what is left
        // of the input. Bytes 0x81 0x02 ask for 2 * 64 = 128 bytes, sent raw because 0x81 % 3 is
        // 0. Every round uses up at least two bytes, so the loop ends.
        const size_t len = std::min<size_t>(data[i + 1] * (op & 0x80 ? 64 : 1), size - i - 2);
        const QByteArray body(reinterpret_cast<const char *>(data + i + 2), qsizetype(len));
        i += 2 + len;
        switch (op % 3) {
        case 0:
            // Sent without a frame, so these bytes can also break the length prefix or leave a
            // frame half finished.
            a->add(body);
            break;
        default: {
            QByteArray sealed = crypto::chachaSeal(attacker.channel->sendKey(), channelNonce(counter++), body);
            // Flips one bit; the remainder keeps the index inside the sealed data whatever the
            // length.
            if (op % 3 == 2) sealed[qsizetype(len % size_t(sealed.size()))] ^= 0x20;
            a->add(encodeFrame(sealed));
        }
        }
    }
    a->destroy();
    if (!reading.done) std::abort(); // the end of input must end the stream
}

} // namespace palvero::fuzz

#include "discovery/discovery.h"

namespace palvero::fuzz {

void announcement(const uint8_t *data, size_t size)
{
    const QByteArray d(reinterpret_cast<const char *>(data), qsizetype(size));
    bool own = false;
    // Our own id is fixed at forty times 'a', so an input can also hit the own echo case. What is
    // accepted must have a 40-character id and must not be flagged as ours.
    const auto a = parseAnnouncement(d, QHostAddress("10.0.0.1"), QString(40, 'a'), &own);
    if (a && (a->id.size() != 40 || own)) std::abort();
}

void mdnsPacket(const uint8_t *data, size_t size)
{
    // Kept between inputs and never started, so whatever it remembers from one packet is still
    // there for the next.
    static MdnsDiscovery m([] { return std::nullopt; }, [] { return QString("fuzz"); }, QString(40, 'a'), 1);
    m.stopwatch = [] { return qint64(0); }; // one answer at most is ever scheduled
    const QByteArray d(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        // Parses once directly to check the limits on the result. The same bytes then go to
        // _handle outside the try, so it has to deal with a bad packet itself.
        const mdns::Packet p = mdns::parse(d);
        if (p.instances.size() > mdns::kMaxInstances) std::abort();
        for (const auto &i : p.instances)
            if (i.text.size() > mdns::kMaxTextEntries || !isPeerId(i.id)) std::abort();
    } catch (const FormatError &) {
    }
    m._handle(d, QHostAddress("10.0.0.2"));
}

} // namespace palvero::fuzz

#include "store/store.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

namespace palvero::fuzz {

// Cuts the input into a snapshot and a log, writes them as the files of a store and loads that
// store. Whatever the files hold, loading must finish, keep each history in time order and keep
// only valid peer ids as contacts.
void storeFiles(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    const QString id(40, 'a');
    // The first two bytes, high byte first, give the length of the first part, cut to what is
    // there. With 00 05 and eight bytes after them, the snapshot gets 5 bytes and the log 3. An
    // input shorter than two bytes gives empty files.
    const size_t split = size >= 2 ? std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]) : 0;
    const char *rest = reinterpret_cast<const char *>(data) + std::min<size_t>(size, 2);
    const size_t restSize = size >= 2 ? size - 2 : 0;
    // The folder is shared by all inputs, so it is emptied first; otherwise files from an earlier
    // input would be loaded too.
    QDir(dir.path()).removeRecursively();
    QDir().mkpath(dir.path() + "/chats");
    auto write = [&](const QString &name, const char *bytes, size_t n) {
        // Closed when the lambda returns, so the contents are on disk before the store loads them.
        QFile f(dir.path() + "/" + name);
        f.open(QIODevice::WriteOnly);
        f.write(bytes, qsizetype(n));
    };
    write("chats/" + id + ".json", rest, split);
    write("chats/" + id + ".log", rest + split, restSize - split);
    // Takes the same bytes as the snapshot, so one input tries both readers.
    write("contacts.json", rest, split);
    ChatStore store(dir.path());
    bool done = false;
    QCoro::connect(store.load(), QCoreApplication::instance(), [&] { done = true; });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    for (const QString &c : store.chats.keys()) {
        // Equal times are allowed; only a step backwards counts as out of order.
        const ChatList &list = *store.chats.find(c);
        for (size_t i = 1; i < list.size(); ++i)
            if (list[i - 1].ts > list[i].ts) std::abort(); // histories stay in time order
    }
    for (const QString &c : store.contacts.keys())
        if (!isPeerId(c)) std::abort();
}

} // namespace palvero::fuzz

#include "crypto/sealed.h"

namespace palvero::fuzz {

// Ties open() to isWellFormed(): a message that opens must also pass the check a holder applies,
// and its payload must be an object. Otherwise a recipient would accept what a relay turns away.
// Not opening is fine and proves nothing.
void sealed(const uint8_t *data, size_t size)
{
    Json j;
    try {
        j = decodeJson(QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size)));
    } catch (const FormatError &) {
        return;
    }
    const bool wellFormed = SealedMessage::isWellFormed(j);
    const std::optional<SealedMessage> opened = SealedMessage::open(victimIdentity(), j);
    if (opened && (!wellFormed || !opened->payload.is_object())) {
        std::fprintf(stderr, "sealed: opened what a holder would refuse\n");
        std::abort();
    }
}

} // namespace palvero::fuzz

#include "node/chat_node.h"
#include "node_test_access.h"

namespace palvero::fuzz {

namespace {
// Runs the loop until `done`; the dispatcher may wait on sends and store flushes.
void spin(const bool &done)
{
    // WaitForMoreEvents can block until something happens. This timer wakes it every 5 ms, so the
    // flag and the deadline are looked at again.
    QTimer tick;
    tick.start(5);
    // Running out of time is not reported; a caller that cares has to look at its flag afterwards.
    QDeadlineTimer deadline(20000);
    while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

struct Harness {
    QTemporaryDir dir;
    std::shared_ptr<ChatStore> store = std::make_shared<ChatStore>(dir.path());
    std::unique_ptr<ChatNode> node;
    std::shared_ptr<PeerState> peer;
    std::shared_ptr<SecureChannel> nodeEnd, peerEnd;
    Harness()
    {
        ChatNode::Options o;
        o.listenAddress = QHostAddress::LocalHost;
        o.discovery = false;
        // No presence ticks: inputs arrive beside the channel, so after 90 s the tick would close it
        // as silent, which is the rule working, not a finding.
        o.tickMs = 24 * 3600 * 1000;
        node = std::make_unique<ChatNode>(dir.filePath("dl"), Identity::fromSeeds(QByteArray(32, 'n'), QByteArray(32, 'm'), "node"),
                                          dir.filePath("identity.json"), AppSettings(), store, o);
        bool done = false;
        QCoro::connect(node->start(), QCoreApplication::instance(), [&] { done = true; });
        spin(done);
        auto [a, b] = MemoryTransport::pair();
        Outcome n, p;
        auto hn = handshakeInto(b, node->identity(), false, n);
        auto hp = handshakeInto(a, attackerIdentity(), true, p);
        nodeEnd = n.channel;
        peerEnd = p.channel;
        NodeTestAccess::inside(*node).registerChannel(nodeEnd);
        peer = node->peer(attackerIdentity().id());
        // Keep draining what the node answers, so sends never wait on a full pipe.
        [](std::shared_ptr<SecureChannel> ch) -> QCoro::Task<void> {
            try {
                while (co_await ch->next()) {
                }
            } catch (...) {
            }
        }(peerEnd);
    }
};
// Empty until a target first needs it and again after nodeMessageShutdown; each target that uses
// it checks and builds it.
std::unique_ptr<Harness> &harness()
{
    static std::unique_ptr<Harness> h;
    return h;
}

// A fixed group the attacker made, with the node as a member.
const QString kFuzzGroup = QStringLiteral("6f1c2a0e-2b8c-4c1e-9d2f-0a1b2c3d4e5f");

void dispatch(Harness &h, ChannelMessage m)
{
    bool done = false;
    [](ChatNode *node, std::shared_ptr<PeerState> p, std::shared_ptr<SecureChannel> ch, ChannelMessage m, bool &d) -> QCoro::Task<void> {
        try {
            QCoro::Task<void> handling = NodeTestAccess::handleMessage(*node, p, ch, std::move(m));
            co_await handling;
        } catch (const std::exception &) {
            // Wrongly typed members fail the one message; the node logs and carries on.
        }
        d = true;
    }(h.node.get(), h.peer, h.nodeEnd, std::move(m), done);
    spin(done);
    if (!done) {
        std::fprintf(stderr, "the handler did not finish within 20 s\n");
        std::abort();
    }
    if (h.nodeEnd->closed()) {
        std::fprintf(stderr, "the channel closed\n");
        std::abort();
    }
}
} // namespace

// The order matters: the node stops first, then both channel ends close, and the loop runs for 50
// ms so the waiting readers can finish before the objects go. Without a harness it returns at
// once, so targets that never built one may call it too.
void nodeMessageShutdown()
{
    auto &h = harness();
    if (!h) return;
    bool done = false;
    QCoro::connect(h->node->stop(), QCoreApplication::instance(), [&] { done = true; });
    spin(done);
    h->nodeEnd->close();
    h->peerEnd->close();
    bool settled = false;
    QTimer::singleShot(50, [&] { settled = true; });
    spin(settled); // lets the readers see their channels end
    h.reset();
}

void nodeMessage(const uint8_t *data, size_t size)
{
    if (!harness()) harness() = std::make_unique<Harness>();
    Harness &h = *harness();
    h.peer->tokens = 600; // every input gets a fresh budget
    ChannelMessage m;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The prefix and the id take 5 + 36 = 41 bytes, and an input of exactly 41 is a chunk without
    // data. A shorter one falls through to the JSON branch and is refused there.
    if (bytes.startsWith("CHUNK") && bytes.size() >= 5 + 36) {
        // A data chunk: the transfer id, then the data.
        m.transferId = QString::fromLatin1(bytes.sliced(5, 36));
        m.data = bytes.sliced(5 + 36).toByteArray();
    } else {
        try {
            m.json = std::make_shared<Json>(decodeJson(bytes));
        } catch (const FormatError &) {
            return;
        }
    }
    // No hang, and hostile input never closes the channel.
    dispatch(h, std::move(m));
    // Whatever a peer offers, nothing is written beside the download folder.
    for (const QString &entry : QDir(h.dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        if (!QStringList {"dl", "identity", "chats", "relay", "contacts", "groups", "removed", "settings", "logs", "avatars", "unread",
                             "group-requests"}
                 .contains(entry.section('.', 0, 0))) {
            // A name is judged by the part before its first dot: "identity.json" passes as
            // "identity", whereas a hidden ".x" gives an empty part and ends up here.
            std::fprintf(stderr, "nodeMessage: a file appeared outside the download folder: %s\n", qPrintable(entry));
            std::abort();
        }
    // Whatever a peer hands over, a holder keeps no more than its limits, and only sealed objects.
    const auto &relay = h.store->relay;
    bool withinLimits = int(relay.size()) <= RelayMailbox::kMaxRecipients;
    for (const QString &id : relay.keys()) {
        const size_t held = relay.find(id)->size();
        std::vector<Json> queue;
        bool read = false;
        // The queue is read asynchronously into these locals. If it never arrives, `queue` stays
        // empty, differs from `held` and fails the check below.
        QCoro::connect(h.store->relay.readAll(id), QCoreApplication::instance(), [&](std::vector<Json> got) {
            queue = std::move(got);
            read = true;
        });
        spin(read);
        // The reported count must match what can be read back, and a recipient whose queue is
        // empty must not be listed at all.
        withinLimits = withinLimits && held > 0 && queue.size() == held && int(held) <= RelayMailbox::kMaxEntries;
        // Eight members exactly, so nothing extra can be stored along with a sealed object.
        for (const Json &e : queue) withinLimits = withinLimits && e.size() == 8 && SealedMessage::isWellFormed(e);
    }
    if (!withinLimits) {
        std::fprintf(stderr, "nodeMessage: the relay queues hold more than they may\n");
        std::abort();
    }
}

// Sends one call message and checks that it leaves a different call alone. A call begun by an
// earlier input may still be current, which lets a sequence of inputs walk through the call
// states.
void callMessage(const uint8_t *data, size_t size)
{
    if (!harness()) harness() = std::make_unique<Harness>();
    Harness &h = *harness();
    h.peer->tokens = 600;
    const std::shared_ptr<CallSession> call = h.node->currentCall();
    const QString cid = call ? call->cid : QString();
    // An input cannot know the id of the current call, so "@C" is replaced by it before decoding.
    // Without a call the marker simply disappears.
    const QByteArray bytes = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).replace("@C", cid.toLatin1());
    ChannelMessage m;
    try {
        m.json = std::make_shared<Json>(decodeJson(bytes));
    } catch (const FormatError &) {
        return;
    }
    // Copied because `m` is moved into dispatch, and the checks afterwards still need the message.
    const Json message = *m.json;
    // A copy of the session itself, since the shared object may change in place while the message
    // is handled.
    const std::optional<CallSession> before = call ? std::optional<CallSession>(*call) : std::nullopt;
    dispatch(h, std::move(m));
    const bool forThisCall = CallMessages::isWellFormed(message) && jsonText(message, "cid") == cid;
    // Offers are left out because they are about a new call, not the current one. Anything else
    // with a different cid, or not well formed, must leave state, microphone, camera and end
    // reason as they were.
    if (before && !forThisCall && jsonText(message, "t") != QStringLiteral("call-offer")) {
        const CallSession &after = *call;
        if (after.state != before->state || after.mic != before->mic || after.cam != before->cam
            || after.endReason != before->endReason || h.node->currentCall() != call) {
            std::fprintf(stderr, "callMessage: a message for another call changed the current one\n");
            std::abort();
        }
    }
    // An ended call must not stay current. The peer must be the far end of the harness, as this
    // target never has the node place a call.
    if (const auto now = h.node->currentCall(); now && (now->ended() || !isUuid(now->cid) || now->peerId != attackerIdentity().id())) {
        std::fprintf(stderr, "callMessage: the current call is not one the peer placed\n");
        std::abort();
    }
}

void groupMessage(const uint8_t *data, size_t size)
{
    if (!harness()) harness() = std::make_unique<Harness>();
    Harness &h = *harness();
    if (!h.node->group(kFuzzGroup)) {
        MemberMap members;
        members.insert(attackerIdentity().id(), "attacker");
        members.insert(h.node->identity().id(), "node");
        NodeTestAccess::groups(*h.node)._applyGroup(Group::create(attackerIdentity(), kFuzzGroup, "fuzz", attackerIdentity().id(), members, 1),
                                         std::nullopt);
    }
    h.peer->tokens = 600;
    if (size < 1) return;
    const char mode = char(data[0]);
    // "@A" and "@N" stand for the attacker's and the node's peer ids, so inputs can name members.
    const QByteArray rest = QByteArray(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1))
                                .replace("@A", attackerIdentity().id().toLatin1())
                                .replace("@N", h.node->identity().id().toLatin1());
    Json j;
    try {
        j = decodeJson(rest);
    } catch (const FormatError &) {
        return;
    }
    const auto sign = [](const char *tag, const Json &body) {
        const QByteArray text = encodeJson(body);
        return Envelope {QString::fromUtf8(text), base64Encode(attackerIdentity().sign(QByteArray(tag) + text)),
                         base64Encode(attackerIdentity().publicKey())};
    };
    ChannelMessage m;
    if (mode == 'v') {
        if (!j.is_object()) return;
        Envelope env;
        try {
            env = Envelope::fromJson(j);
        } catch (const FormatError &) {
            return;
        }
        const std::optional<Group> g = Group::verify(env);
        const std::optional<GroupMessage> gm = GroupMessage::verify(env);
        // What verifies is what a re-parse of the same envelope gives.
        if ((g && Group::parse(env).env != env) || (gm && GroupMessage::_parse(env).id != gm->id)) std::abort();
        return;
    } else if (mode == 'g') {
        m.json = std::make_shared<Json>(Json {{"t", "ginfo"}, {"env", sign("palvero-group-v1\n", j).toJson()}});
    } else if (mode == 'm') {
        m.json = std::make_shared<Json>(Json {{"t", "gmsg"}, {"env", sign("palvero-gmsg-v1\n", j).toJson()}});
    } else if (mode == 'r') {
        m.json = std::make_shared<Json>(j);
    } else {
        return;
    }
    dispatch(h, std::move(m));
    // Every group kept verifies as it stands, and there are never more than the limit.
    const auto groups = h.node->groups();
    if (groups.size() > GroupChat::kMaxGroups) std::abort();
    for (const Group &g : groups)
        if (!Group::verify(g.env)) {
            std::fprintf(stderr, "groupMessage: a stored group does not verify\n");
            std::abort();
        }
    for (const ChatItem &i : h.node->messages(QStringLiteral("g_") + kFuzzGroup))
        if (i.env && !GroupMessage::verify(*i.env)) {
            std::fprintf(stderr, "groupMessage: a stored message does not verify\n");
            std::abort();
        }
}

} // namespace palvero::fuzz

#include "bridge_server.h"
#include "wire/bridge_protocol.h"

namespace palvero::fuzz {

void bridgeFrame(const uint8_t *data, size_t size)
{
    const QByteArray payload(reinterpret_cast<const char *>(data), qsizetype(size));
    BridgeFrame f;
    try {
        f = BridgeFrame::parse(payload);
    } catch (const FormatError &) {
        return;
    }
    if (f.control) {
        // A control frame has no session, which shows as sid -1; data frames use 0 to 0xffffffff.
        if (!f.control->is_object() || f.sid != -1) std::abort();
        // Called outside the try, so any JSON found under "ice" must be read without throwing.
        if (f.control->contains("ice")) readIceServers((*f.control)["ice"]);
        return;
    }
    // The kind byte and the four-byte session id take 5 bytes, and all the rest must be data. A
    // payload of 12 bytes carries 7.
    if (f.sid < 0 || f.sid > 0xffffffffLL || f.data.size() != payload.size() - 5) std::abort();
    // bridgeData puts a four-byte length in front, which mid(4) takes off before comparing.
    if (bridgeData(f.sid, f.data).mid(4) != payload) std::abort(); // what is read writes back the same
}

namespace {

// Reads the next frame the server sent. A read error, the end of the stream and a data frame all
// give nullopt, so callers cannot tell them apart.
std::optional<Json> nextControl(FrameReader &r)
{
    QCoro::Task<std::optional<Frame>> next = r.next(0);
    std::optional<Frame> frame;
    try {
        frame = QCoro::waitFor(std::move(next));
    } catch (const Error &) {
        return std::nullopt;
    }
    if (!frame) return std::nullopt;
    const BridgeFrame f = BridgeFrame::parse(frame->view());
    return f.control;
}

} // namespace

// Connects one honest node and one that sends the input to the same server, then checks that the
// first still works. The server is new for every input, so nothing carries over except the honest
// identity.
void bridgeServer(const uint8_t *data, size_t size)
{
    BridgeServerConfig c;
    c.port = 0;
    BridgeServer server(c);
    // An honest node, authenticated, with a session to itself refused and a ping answered.
    static const Identity honest = Identity::generate("An");
    auto [node, nodeEnd] = MemoryTransport::pair();
    startDetached(server.serve(nodeEnd), "fuzz honest");
    FrameReader nodeReader(node);
    const auto hello = nextControl(nodeReader);
    if (!hello) std::abort();
    // The signature covers the label and this challenge, so the server must have spoken first and
    // an old answer would not do.
    const QByteArray challenge = *base64DecodeText(toQString((*hello)["challenge"]));
    node->add(bridgeControl(Json {{"t", "auth"}, {"v", 1}, {"id", honest.id().toStdString()},
                                  {"pub", base64Encode(honest.publicKey()).toStdString()},
                                  {"sig", base64Encode(honest.sign(QByteArray(kBridgeAuthLabel) + challenge)).toStdString()},
                                  {"name", "An"}}));
    const auto ready = nextControl(nodeReader);
    if (!ready || (*ready)["t"] != "ready" || server.onlineCount() != 1) std::abort();

    // The attacker: records of a kind byte and a length, sent as whole frames or as raw bytes.
    auto [attacker, attackerEnd] = MemoryTransport::pair();
    startDetached(server.serve(attackerEnd), "fuzz attacker");
    size_t i = 0;
    while (i + 2 <= size) {
        const uint8_t op = data[i];
        const size_t len = std::min<size_t>(data[i + 1], size - i - 2);
        const QByteArray body(reinterpret_cast<const char *>(data + i + 2), qsizetype(len));
        i += 2 + len;
        // Bit 0 sends the bytes raw and bit 1 is the kind byte of a framed one: op 0 frames with
        // kind 0, op 2 with kind 1, and op 3 is raw.
        if (op & 1) attacker->add(body);
        else attacker->add(encodeFrame(QByteArray(1, char(op >> 1 & 1)) + body));
    }
    attacker->destroy();
    // The honest node is untouched.
    if (server.onlineCount() != 1) std::abort();
    node->add(bridgeControl(Json {{"t", "ping"}}));
    std::optional<Json> answer;
    // Other control messages may be queued ahead of the pong, so they are skipped. The loop also
    // ends when nothing can be read, and that counts as a failure.
    do {
        answer = nextControl(nodeReader);
    } while (answer && (*answer)["t"] != "pong");
    if (!answer) std::abort();
    node->destroy();
}

} // namespace palvero::fuzz
