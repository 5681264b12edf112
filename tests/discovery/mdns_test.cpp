/*
 * Checks the mDNS side of discovery, from the raw packet reader up to the MdnsDiscovery object.
 * Packets come from questionPacket and answerPacket, or from the Response helper when a shape is
 * needed that those would not write. The parser tests look at the parsed result or at the error
 * text; the others feed packets to _handle and count the announcements or answers that come out.
 * Rate limits are tested with a stopwatch moved by hand, while the delay before an answer passes
 * in real time.
 */
#include "base/clock.h"
#include "base/errors.h"
#include "discovery/discovery_mdns.h"
#include "test_util.h"

using namespace palvero;
using namespace palvero::test;
using namespace palvero::mdns;

namespace {

const QString kOwn = QString(40, 'a');
const QString kPeer = QString(40, 'b');

// A response built record by record, for hostile and unusual shapes.
struct Response {
    Writer w;
    int records = 0;
    QByteArray body;
    // lengthDelta changes only the length written in the record, not the data. With 50, the record
    // claims 50 bytes more than follow it, which is how the overrun case is made.
    void rr(const QString &owner, quint16 type, quint32 ttl, const QByteArray &data, int lengthDelta = 0)
    {
        Writer r;
        r.name(owner);
        r.u16(type);
        // Class IN with the top bit set, which in mDNS tells receivers to replace what they have
        // cached for this record.
        r.u16(0x8001);
        r.u32(ttl);
        r.u16(quint32(data.size() + lengthDelta));
        r.bytes(data);
        body += r.take();
        ++records;
    }
    // The header is written last because the record count is known only then. All records are
    // counted as answers, the second of the four counts, and the default flags mark an
    // authoritative response.
    QByteArray packet(quint16 flags = 0x8400) const
    {
        Writer h;
        h.u16(0);
        h.u16(flags);
        h.u16(0);
        h.u16(quint32(records));
        h.u16(0);
        h.u16(0);
        return h.take() + body;
    }
};

// Priority, weight and port take two bytes each ahead of the target name. Cutting the data to 5
// bytes therefore ends it in the middle of the port.
QByteArray srv(quint16 port)
{
    Writer w;
    w.u16(0);
    w.u16(0);
    w.u16(port);
    w.name(kPeer + ".local");
    return w.take();
}

QByteArray nameData(const QString &n)
{
    Writer w;
    w.name(n);
    return w.take();
}

// Each entry follows a one-byte length that counts UTF-8 bytes, not characters, so an entry here
// must stay within 255 bytes.
QByteArray txt(const QStringList &entries)
{
    Writer w;
    for (const QString &e : entries) {
        w.u8(quint32(e.toUtf8().size()));
        w.bytes(e.toUtf8());
    }
    return w.take();
}

TEST(Mdns, QueryAndAnswerPacketsRoundTrip)
{
    const QByteArray q = questionPacket(kOwn);
    // Zero flags mean a query; the counts are one question and one answer, the answer being the
    // instance we already know.
    EXPECT_EQ(q.left(12), QByteArray("\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12));
    const Packet pq = parse(q);
    EXPECT_TRUE(pq.asksForUs);
    ASSERT_EQ(pq.instances.size(), 1); // the known answer: our own instance
    EXPECT_EQ(pq.instances[0].id, kOwn);
    // A known answer names the instance but brings no port, and the parser must leave the port
    // unset instead of making it 0.
    EXPECT_FALSE(pq.instances[0].port);

    const QByteArray a = answerPacket(kPeer, 4242, "Bình", QString("c0ffee"), {QHostAddress("10.0.0.2"), QHostAddress("10.0.1.2")}, 120);
    // Skips the two id bytes. The flags are those of a response, with no question, one answer and
    // four additional records.
    EXPECT_EQ(a.mid(2, 10), QByteArray("\x84\x00\x00\x00\x00\x01\x00\x00\x00\x04", 10));
    const Packet pa = parse(a);
    EXPECT_FALSE(pa.asksForUs);
    ASSERT_EQ(pa.instances.size(), 1);
    EXPECT_EQ(pa.instances[0].port, 4242);
    EXPECT_EQ(pa.instances[0].ttl, 120u);
    EXPECT_EQ(pa.instances[0].text.value("n"), "Bình");
    EXPECT_EQ(pa.instances[0].text.value("av"), "c0ffee");
    EXPECT_EQ(pa.instances[0].text.value("ver"), "0.14.2");

    // The leading newline is the length byte 10, as "ver=0.14.2" has ten characters. An empty name
    // writes no entry at all, and one of 300 characters cannot fit behind a one-byte length.
    EXPECT_EQ(txtData("", std::nullopt), QByteArray("\nver=0.14.2", 11));
    EXPECT_EQ(txtData(QString(300, 'x'), std::nullopt), QByteArray("\nver=0.14.2", 11)); // too long: left out
}

TEST(Mdns, NameReader)
{
    // "a.b" then a pointer back to it.
    QByteArray data("\x01" "a\x01" "b\x00\xc0\x00", 7);
    // The first name fills bytes 0 to 4, and the pointer at bytes 5 and 6 leads back to offset 0.
    // After the second read the position must be 7, just behind the pointer, and not somewhere
    // inside the name it led to.
    Reader r(data);
    EXPECT_EQ(r.name(), "a.b");
    EXPECT_EQ(r.name(), "a.b");
    EXPECT_EQ(r.pos, 7);

    // In the second entry mid(1) leaves c0 05, a pointer to offset 5 in data two bytes long. The
    // third promises five letters and holds two; the fourth has a whole label but no closing zero.
    // Refusing pointers that do not go backwards is what keeps the reader from looping.
    const struct {
        QByteArray bytes;
        const char *error;
    } bad[] = {
        {QByteArray("\xc0\x00", 2), "Name points forward"}, // points at itself
        {QByteArray("\x00\xc0\x05", 3).mid(1), "Name points forward"},
        {QByteArray("\x05" "ab", 3), "Truncated name"},
        {QByteArray("\x01" "a", 2), "Truncated name"},
        {QByteArray(), "Truncated name"},
    };
    for (const auto &b : bad) {
        Reader rr(b.bytes);
        EXPECT_EQ(thrownText([&] { rr.name(); }), b.error) << b.bytes.toHex().toStdString();
    }
    QByteArray longName;
    // 128 labels of two bytes each make 256 bytes before the closing zero, more than the 255 that
    // DNS allows for a whole name.
    for (int i = 0; i < 128; ++i) longName += QByteArray("\x01x", 2);
    longName += '\0';
    Reader rl(longName);
    EXPECT_EQ(thrownText([&] { rl.name(); }), "Name too long");
}

TEST(Mdns, ResponseShapes)
{
    const QString inst = instanceName(kPeer);
    // `emitted` says whether exactly one announcement or none must come out. `check` may be empty
    // and is only called when one did.
    struct Case {
        const char *label;
        std::function<void(Response &)> build;
        bool emitted;
        std::function<void(const Announcement &)> check;
    };
    // A usable port is what decides: without an SRV record, with port 0 or with cut SRV data
    // nothing is emitted. A bad extra costs only itself, so the 65-character avatar hash is
    // dropped while the name beside it survives.
    const Case cases[] = {
        {"srv and txt", [&](Response &r) { r.rr(inst, 33, 120, srv(4242)); r.rr(inst, 16, 120, txt({"n=An", "ver=0.14.2"})); }, true,
         [](const Announcement &a) { EXPECT_EQ(a.name, "An"); EXPECT_EQ(a.port, 4242); EXPECT_FALSE(a.bye); EXPECT_EQ(a.version, QString("0.14.2")); }},
        {"ttl 0 is goodbye", [&](Response &r) { r.rr(inst, 33, 0, srv(4242)); }, true, [](const Announcement &a) { EXPECT_TRUE(a.bye); }},
        {"ptr only: no port", [&](Response &r) { r.rr(kService, 12, 120, nameData(inst)); }, false, nullptr},
        {"port 0", [&](Response &r) { r.rr(inst, 33, 120, srv(0)); }, false, nullptr},
        {"srv of 5 bytes", [&](Response &r) { r.rr(inst, 33, 120, srv(4242).left(5)); }, false, nullptr},
        {"upper case names", [&](Response &r) { r.rr(inst.toUpper(), 33, 120, srv(7)); }, true, [](const Announcement &a) { EXPECT_EQ(a.port, 7); }},
        {"nine txt entries, odd ones", [&](Response &r) {
             r.rr(inst, 33, 120, srv(1));
             // Two odd entries and a to e make seven, so n=eighth is the eighth and must still be
             // read. The ninth must not replace it.
             r.rr(inst, 16, 120, txt({"=x", "flag", "a=1", "b=2", "c=3", "d=4", "e=5", "n=eighth", "n=ninth"}));
         }, true, [](const Announcement &a) { EXPECT_EQ(a.name, "eighth"); }},
        {"long avatar hash", [&](Response &r) { r.rr(inst, 33, 120, srv(1)); r.rr(inst, 16, 120, txt({"av=" + QString(65, 'f'), "n=x"})); }, true,
         [](const Announcement &a) { EXPECT_FALSE(a.avatarHash); EXPECT_EQ(a.name, "x"); }},
        {"own instance", [&](Response &r) { r.rr(instanceName(kOwn), 33, 120, srv(1)); }, false, nullptr},
        {"bad id", [&](Response &r) { r.rr(QString(39, 'b') + "._palvero._tcp.local", 33, 120, srv(1)); }, false, nullptr},
        {"record overruns", [&](Response &r) { r.rr(inst, 33, 120, srv(4242), 50); }, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new object for each case, so nothing heard in one case can affect the next. It is
        // never started; _handle gets the packet directly.
        MdnsDiscovery m([] { return std::nullopt; }, [] { return QString("me"); }, kOwn, 1);
        std::vector<Announcement> got;
        QObject::connect(&m, &MdnsDiscovery::announcements, [&](const Announcement &a) { got.push_back(a); });
        Response r;
        c.build(r);
        m._handle(r.packet(), QHostAddress("10.0.0.9"));
        ASSERT_EQ(got.size(), c.emitted ? 1u : 0u);
        if (c.emitted) {
            EXPECT_EQ(got[0].id, kPeer);
            // The address is the sender's, not one taken from the packet: the SRV target is only a
            // name, and no address record is sent.
            EXPECT_EQ(got[0].address, QHostAddress("10.0.0.9"));
            if (c.check) c.check(got[0]);
        }
    }
}

TEST(Mdns, PacketLimits)
{
    MdnsDiscovery m([] { return std::nullopt; }, [] { return QString("me"); }, kOwn, 1);
    std::vector<Announcement> got;
    QObject::connect(&m, &MdnsDiscovery::announcements, [&](const Announcement &a) { got.push_back(a); });

    // 17 instances: the first 16 are taken.
    Response many;
    // Position 38 gets a letter that repeats every 6 steps and the last one a digit that repeats
    // every 10. The pair repeats only after 30, so all 17 ids differ and only the limit can reduce
    // the count. For i = 16 the id ends in "e6".
    for (int i = 0; i < 17; ++i) many.rr(instanceName(QString(39, 'c') + QString::number(i % 10)).replace(38, 1, QChar('a' + i % 6)), 33, 120, srv(quint16(100 + i)));
    m._handle(many.packet(), QHostAddress("10.0.0.9"));
    EXPECT_EQ(got.size(), 16u);

    // Padded to exactly 9000 bytes with an unknown record: parsed; 9001: dropped, but counted.
    auto padded = [](int total) {
        Response r;
        r.rr(instanceName(kPeer), 33, 120, srv(5));
        // The second record costs 1 byte for the empty name and 10 for type, class, TTL and length
        // (2 + 2 + 4 + 2). Its data fills whatever is left up to `total`.
        const int used = int(r.packet().size()) + 1 + 10; // empty owner name and the fixed fields
        r.rr(QString(), 99, 0, QByteArray(total - used, 'p'));
        return r.packet();
    };
    got.clear();
    ASSERT_EQ(padded(9000).size(), 9000);
    m._handle(padded(9000), QHostAddress("10.0.0.9"));
    EXPECT_EQ(got.size(), 1u);
    got.clear();
    qint64 now = 5'000'000;
    // With the clock fixed, lastPacket() can be compared exactly.
    clock::setSource([&] { return now; });
    m._handle(padded(9001), QHostAddress("10.0.0.9"));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(m.lastPacket(), now);
    clock::setSource(nullptr);
}

TEST(Mdns, AnswersAreDelayedAndRateLimited)
{
    MdnsDiscovery m([] { return std::nullopt; }, [] { return QString("me"); }, kOwn, 4242, 0);
    m.tapOnly = true;
    qint64 watch = 100'000;
    // The rate limits read this stopwatch, so seconds can pass at once. The delay of an answer
    // does not, hence the real waits below.
    m.stopwatch = [&] { return watch; };
    m.answerDelay = [] { return 30; };
    int answers = 0;
    m.tap = [&](const QByteArray &p) {
        // The top flag bit marks a response, so questions the object sends itself are not counted.
        if (parse(p).flags & 0x8000) ++answers;
    };
    run(m.start()); // binds a private port; sends nothing
    answers = 0;

    Writer q;
    q.u16(0); q.u16(0); q.u16(1); q.u16(0); q.u16(0); q.u16(0);
    // The service name is asked for in upper case, so an answer also shows that names match
    // without regard to case. Unlike questionPacket, this query carries no known answer that would
    // silence the reply.
    q.name(kService.toUpper());
    q.u16(12); q.u16(1);
    const QByteArray plainQuery = q.take();

    // The known answer of our own instance: no response.
    m._handle(questionPacket(kOwn), QHostAddress("10.0.0.1"));
    // The condition never holds, so this simply lets 200 ms pass, well over the 30 ms delay. An
    // answer sent by mistake would have shown up by then.
    waitFor([] { return false; }, 200);
    EXPECT_EQ(answers, 0);

    // Ten queries from one address within 5 s: one answer, 20-119 ms later.
    for (int i = 0; i < 10; ++i) {
        m._handle(plainQuery, QHostAddress("10.0.0.1"));
        // Ten queries 400 ms apart put the last one 3.6 s after the first, inside the 5 s window.
        watch += 400;
    }
    // Nothing may go out from within _handle itself; the answer is only scheduled there.
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(waitFor([&] { return answers == 1; }, 1000));
    waitFor([] { return false; }, 200);
    EXPECT_EQ(answers, 1);

    // Two addresses 0.5 s apart: one answer.
    watch += 10'000;
    m._handle(plainQuery, QHostAddress("10.0.0.2"));
    watch += 500;
    // The second query comes from another address and is still not answered separately, so the
    // limit cannot be per address alone. The total goes from 1 to 2.
    m._handle(plainQuery, QHostAddress("10.0.0.3"));
    waitFor([] { return false; }, 300);
    EXPECT_EQ(answers, 2);
    run(m.stop());
}

} // namespace
