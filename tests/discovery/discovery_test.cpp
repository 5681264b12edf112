/*
 * Checks the LAN announcement datagrams and the Discovery object that sends and receives them. The
 * first tests call buildAnnouncement and parseAnnouncement directly, comparing exact bytes and
 * parsed fields. The middle ones take a Discovery from tapped(), whose tap collects every datagram
 * with its destination, and drive it by hand through _onTick, _handle and _checkHealth. The last
 * one runs two instances with real sockets over loopback. The health test swaps the global clock
 * source and has to put it back before it returns.
 */
#include "base/clock.h"
#include "wire/protocol.h"
#include "discovery/discovery.h"
#include "test_util.h"

#include <QRandomGenerator>
#include <nlohmann/json.hpp>

using namespace palvero;
using namespace palvero::test;

namespace {

// Both ids have the 40 characters the parser insists on; the cases with 39 and 41 are refused
// below.
const QString kOwn = QString(40, 'a');
const QString kPeer = QString(40, 'b');

TEST(Announcements, DatagramLayout)
{
    // The comparison is byte for byte, so key order and the lack of spaces are pinned too. Without
    // an avatar hash or a goodbye, "av" and "bye" are left out instead of being written as null or
    // false.
    EXPECT_EQ(buildAnnouncement(kOwn, "An", 4242, std::nullopt, false),
              QByteArray("{\"app\":\"palvero\",\"v\":1,\"id\":\"") + kOwn.toLatin1()
                  + "\",\"name\":\"An\",\"port\":4242,\"ver\":\"0.14.2\"}");
    EXPECT_EQ(buildAnnouncement(kOwn, "An", 1, QString("ab12"), true),
              QByteArray("{\"app\":\"palvero\",\"v\":1,\"id\":\"") + kOwn.toLatin1()
                  + "\",\"name\":\"An\",\"port\":1,\"av\":\"ab12\",\"ver\":\"0.14.2\",\"bye\":true}");
}

TEST(Announcements, DatagramHandling)
{
    const QHostAddress from("192.168.1.7");
    // Starts from a valid announcement and applies one edit, so a refusal can be put down to that
    // edit alone.
    auto with = [](const std::function<void(Json &)> &edit) {
        Json j = decodeJson(buildAnnouncement(kPeer, "Bình", 5000, QString("ff00"), false));
        edit(j);
        return encodeJson(j);
    };
    struct Case {
        const char *label;
        QByteArray datagram;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", with([](Json &) {}), true},
        {"39-character id", with([](Json &j) { j["id"] = std::string(39, 'b'); }), false},
        {"41-character id", with([](Json &j) { j["id"] = std::string(41, 'b'); }), false},
        {"port as string", with([](Json &j) { j["port"] = "5000"; }), false},
        {"port real", with([](Json &j) { j["port"] = 5000.5; }), false},
        {"other app", with([](Json &j) { j["app"] = "other"; }), false},
        {"version 2", with([](Json &j) { j["v"] = 2; }), false},
        {"missing port", with([](Json &j) { j.erase("port"); }), false},
        {"not json", "hello", false},
        {"not an object", "[1]", false},
        {"bad utf-8", "{\"app\":\"\xff\"}", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Stays false throughout, because no case carries kOwn: a malformed datagram must not be
        // reported as our own echo.
        bool own = false;
        EXPECT_EQ(parseAnnouncement(c.datagram, from, kOwn, &own).has_value(), c.accepted);
        EXPECT_FALSE(own);
    }
    // Wrongly typed optional fields cost only themselves: a numeric name becomes empty and the
    // text "true" is no goodbye, yet the announcement is accepted. The version loses its trailing
    // tab and newline. Passing nullptr shows that the own flag is optional.
    auto a = parseAnnouncement(with([](Json &j) {
                                   j["name"] = 12;
                                   j["ver"] = "0.15\t\n";
                                   j["bye"] = "true";
                               }),
                               from, kOwn, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "");
    EXPECT_EQ(a->version, QString("0.15"));
    EXPECT_FALSE(a->bye); // only the boolean true says goodbye
    EXPECT_EQ(a->avatarHash, QString("ff00"));
    EXPECT_EQ(a->address, from);
    EXPECT_EQ(a->port, 5000);
    a = parseAnnouncement(with([](Json &j) { j["bye"] = true; j.erase("av"); }), from, kOwn, nullptr);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->bye);
    EXPECT_FALSE(a->avatarHash);

    // Our own datagram yields no announcement, just as a malformed one does; only the flag tells
    // the two apart.
    bool own = false;
    EXPECT_FALSE(parseAnnouncement(buildAnnouncement(kOwn, "me", 1, std::nullopt, false), from, kOwn, &own));
    EXPECT_TRUE(own);
}

// `via` is the address of the interface a datagram leaves through, and is null when the default
// route is used.
struct Sent {
    QByteArray datagram;
    QHostAddress to, via;
};

// The tap keeps a reference to `sent`, so the vector must outlive the returned object; the
// interface list is copied into the lambda. The tap is set before the caller runs start(), because
// start() already sends the datagrams that the tests count.
std::unique_ptr<Discovery> tapped(QList<NetInterface> interfaces, std::vector<Sent> &sent)
{
    DiscoveryOptions o;
    o.port = 0;
    o.mdns = false;
    o.interfaces = [interfaces] { return std::optional(interfaces); };
    auto d = std::make_unique<Discovery>([] { return std::optional<QString>(); }, [] { return QString("An"); }, kOwn, 4242, o);
    d->tapOnly = true;
    d->tap = [&sent](const QByteArray &b, const QHostAddress &to, const QHostAddress &via) { sent.push_back({b, to, via}); };
    return d;
}

TEST(Announcements, MulticastEverywhereBroadcastOnlyOffTunnels)
{
    std::vector<Sent> sent;
    auto d = tapped({{"eth0", {QHostAddress("192.168.1.5")}}, {"utun3", {QHostAddress("10.8.0.2")}}}, sent);
    run(d->start());
    const QHostAddress group("239.255.43.21");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].to, group);
    EXPECT_EQ(sent[0].via, QHostAddress("192.168.1.5"));
    EXPECT_EQ(sent[1].to, group);
    EXPECT_EQ(sent[1].via, QHostAddress("10.8.0.2")); // the tunnel gets multicast
    EXPECT_EQ(sent[2].to, QHostAddress("192.168.1.255")); // but no broadcast to 10.8.0.255
    EXPECT_EQ(d->joined(), (QSet<QString> {"eth0:192.168.1.5", "utun3:10.8.0.2"}));

    // Drops the start announcements, so what follows counts goodbyes alone. They must take the
    // same three routes, or some listeners would go on showing a node that has left.
    sent.clear();
    run(d->stop());
    ASSERT_EQ(sent.size(), 3u);
    for (const Sent &s : sent) EXPECT_EQ(decodeJson(s.datagram)["bye"], true);
    EXPECT_EQ(sent[2].to, QHostAddress("192.168.1.255"));
}

TEST(Announcements, NoInterfaceMeansOneDatagramThroughTheDefault)
{
    std::vector<Sent> sent;
    auto d = tapped({}, sent);
    run(d->start());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, QHostAddress("239.255.43.21"));
    EXPECT_TRUE(sent[0].via.isNull());
    EXPECT_EQ(d->joined(), QSet<QString> {"default"});
    sent.clear();
    // A tick with the interface list still empty must fall back to the default route again, with
    // one datagram per round.
    d->_onTick();
    EXPECT_EQ(sent.size(), 1u);
    run(d->stop());
}

TEST(Announcements, HealthCheckRebuildsOnlyAfterSilenceAndNotTooOften)
{
    qint64 now = 1'000'000;
    // Set before the object is built and started, so the start is stamped with 1'000'000 and the
    // offsets below are exact milliseconds.
    clock::setSource([&] { return now; });
    std::vector<Sent> sent;
    auto d = tapped({{"eth0", {QHostAddress("192.168.1.5")}}}, sent);
    run(d->start());

    const QByteArray own = buildAnnouncement(kOwn, "An", 4242, std::nullopt, false);
    auto hearOwn = [&] { d->_handle(own, QHostAddress("192.168.1.5")); };
    // Own echo at +10 s; the datagram clock is kept by the socket, so mimic it with a real
    // datagram time through the handler.
    now += 10'000;
    hearOwn();
    EXPECT_TRUE(d->heardOwnEcho());
    now += 19'000; // 29 s after the build: too early whatever the silence
    d->_checkHealth();
    EXPECT_EQ(d->rebuilds(), 0);
    now += 1'000; // 30 s after the build, 30 s since the last datagram (the start)
    d->_checkHealth();
    EXPECT_EQ(d->rebuilds(), 1);
    // A rebuild forgets the echo, so the next one needs a fresh echo first; the last step of this
    // test depends on that.
    EXPECT_FALSE(d->heardOwnEcho());

    // Heard again, then silent: not within 30 s of the previous rebuild.
    now += 1'000;
    hearOwn();
    now += 25'000;
    // 1 s + 25 s = 26 s since the rebuild, so it is too early. The next 5 s make it 31 s and allow
    // the second rebuild.
    d->_checkHealth();
    EXPECT_EQ(d->rebuilds(), 1);
    now += 5'000;
    d->_checkHealth();
    EXPECT_EQ(d->rebuilds(), 2);

    // Never heard itself since: silence alone does not rebuild.
    now += 120'000;
    d->_checkHealth();
    EXPECT_EQ(d->rebuilds(), 2);
    run(d->stop());
    // The installed source refers to the local `now`, which is gone once the test returns.
    clock::setSource(nullptr);
}

TEST(Announcements, TwoNodesHearEachOtherOverLoopback)
{
    // Real sockets, kept on the loopback interface: a private port and 127.0.0.1 as the only
    // interface address.
    DiscoveryOptions o;
    // Picks a port from 20000 to 39999, which makes a clash with another run unlikely. Both nodes
    // get the same options, as they must share the port to hear each other.
    o.port = quint16(20000 + QRandomGenerator::global()->bounded(20000));
    o.mdns = false;
    o.tickMs = 100;
    o.interfaces = [] { return std::optional(QList<NetInterface> {{"lo", {QHostAddress::LocalHost}}}); };
    Discovery a([] { return std::optional<QString>(); }, [] { return QString("A"); }, kOwn, 1111, o);
    Discovery b([] { return std::optional<QString>("beef"); }, [] { return QString("B"); }, kPeer, 2222, o);
    std::vector<Announcement> heardByA, heardByB;
    QObject::connect(&a, &Discovery::announcements, [&](const Announcement &x) { heardByA.push_back(x); });
    QObject::connect(&b, &Discovery::announcements, [&](const Announcement &x) { heardByB.push_back(x); });
    run(a.start());
    run(b.start());
    // Either node may be heard first, so both lists must have an entry before front() is read.
    ASSERT_TRUE(waitFor([&] { return !heardByA.empty() && !heardByB.empty(); }, 5000));
    EXPECT_EQ(heardByA.front().id, kPeer);
    EXPECT_EQ(heardByA.front().port, 2222);
    EXPECT_EQ(heardByA.front().avatarHash, QString("beef"));
    EXPECT_EQ(heardByB.front().id, kOwn);
    EXPECT_TRUE(waitFor([&] { return a.heardOwnEcho() && b.heardOwnEcho(); }, 5000));
    // Forgets the announcements heard so far. An ordinary one from b may still arrive ahead of the
    // goodbye, which is why the wait looks for any entry with bye set and not at the first.
    heardByA.clear();
    run(b.stop());
    ASSERT_TRUE(waitFor([&] { return std::any_of(heardByA.begin(), heardByA.end(), [](const Announcement &x) { return x.bye; }); }, 2000));
    run(a.stop());
}

} // namespace
