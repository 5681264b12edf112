/*
 * Checks which signed group and message envelopes are accepted, and which group version may
 * replace the one a node holds. Parsing cases sign hand-made bodies, so malformed content arrives
 * under a good signature and only the content rules can refuse it. Verification cases start from
 * envelopes made by the library and alter the body, signature or signer. The tests share helpers
 * but no state.
 */
#include "base/errors.h"
#include "store/groups.h"
#include "test_util.h"

#include <QUuid>

using namespace palvero;
using palvero::test::thrownText;

namespace {

QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// Encodes the body once, so the signed bytes and the carried text are the same. The signature
// covers the tag followed by those bytes. Nothing here checks the body, which lets a test sign one
// that breaks the rules.
Envelope signBody(const Identity &id, const Json &body, const char *tag = "palvero-group-v1\n")
{
    const QByteArray text = encodeJson(body);
    return Envelope {QString::fromUtf8(text), base64Encode(id.sign(QByteArray(tag) + text)), base64Encode(id.publicKey())};
}

// The count includes the signer, who is also the creator: 2 gives the signer and one made-up
// member, 512 gives the signer and ids 1 to 511, padded with zeros to 40 digits.
Json groupBody(const Identity &by, int members = 2)
{
    Json list = Json::array();
    list.push_back(Json {{"id", by.id().toStdString()}, {"name", "me"}});
    for (int i = 1; i < members; ++i) list.push_back(Json {{"id", QString("%1").arg(i, 40, 10, QChar('0')).toStdString()}});
    return Json {{"id", uuid().toStdString()}, {"name", "Phòng"}, {"creator", by.id().toStdString()}, {"members", list},
                 {"version", 1}, {"by", by.id().toStdString()}, {"ts", 1700000000000LL}};
}

TEST(Groups, ParseRules)
{
    const Identity me = Identity::generate("me");
    struct Case {
        const char *label;
        std::function<void(Json &)> edit;
        std::string error; // "" when accepted
    };
    // Versions run from 1 to 2^31 inclusive. That top value is one more than a signed 32-bit
    // integer holds, so a narrower type would break it.
    const Case cases[] = {
        {"valid", [](Json &) {}, ""},
        {"512 members", [&](Json &b) { b = groupBody(me, 512); }, ""},
        {"513 members", [&](Json &b) { b = groupBody(me, 513); }, "Malformed group"},
        {"bad id", [](Json &b) { b["id"] = "X"; }, "Malformed group"},
        {"ts real", [](Json &b) { b["ts"] = 1.5; }, "Malformed group"},
        {"version 0", [](Json &b) { b["version"] = 0; }, "Bad group version"},
        {"version -1", [](Json &b) { b["version"] = -1; }, "Bad group version"},
        {"version 2.5", [](Json &b) { b["version"] = 2.5; }, "Bad group version"},
        {"version 2^31+1", [](Json &b) { b["version"] = 2147483649LL; }, "Bad group version"},
        {"version 2^31", [](Json &b) { b["version"] = 2147483648LL; }, ""},
        {"member upper case", [](Json &b) { b["members"].push_back(Json {{"id", std::string(40, 'A')}}); }, "Bad group member"},
        {"member 39 chars", [](Json &b) { b["members"].push_back(Json {{"id", std::string(39, 'a')}}); }, "Bad group member"},
        {"member not object", [](Json &b) { b["members"].push_back("x"); }, "Bad group member"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Json b = groupBody(me);
        c.edit(b);
        EXPECT_EQ(thrownText([&] { Group::parse(signBody(me, b)); }), c.error);
    }
    Json b = groupBody(me);
    // Nothing is left of this name once spaces and control characters are dropped, so the group
    // gets the default name. A name that is too long is cut, not refused: 61 letters become 60.
    b["name"] = " \t\x01 ";
    b["members"][1].erase("name");
    const Group g = Group::parse(signBody(me, b));
    EXPECT_EQ(g.name, "Nhóm");
    EXPECT_EQ(g.members.value(QString("%1").arg(1, 40, 10, QChar('0'))), "");
    b["name"] = std::string(61, 'n');
    EXPECT_EQ(Group::parse(signBody(me, b)).name, QString(60, 'n'));
}

TEST(Groups, CreateAndVerify)
{
    const Identity me = Identity::generate("me"), other = Identity::generate("other");
    MemberMap members;
    members.insert(other.id(), "Other");
    members.insert(me.id(), "Me");
    const Group g = Group::create(me, uuid(), "Nhóm A", me.id(), members, 1);
    EXPECT_TRUE(Group::verify(g.env));
    // Members are written sorted by id.
    EXPECT_EQ(g.members.entries().first().first, std::min(me.id(), other.id()));

    Envelope tampered = g.env;
    tampered.body.replace("Nhóm A", "Nhóm B");
    EXPECT_FALSE(Group::verify(tampered));
    // Same content, other key order: a re-encoding does not verify.
    Json reordered = decodeJson(g.env.body.toUtf8());
    Json swapped = Json::object();
    // The name moves to the front and is skipped in the loop, so no key is lost or doubled. The
    // bytes differ only because Json keeps insertion order.
    swapped["name"] = reordered["name"];
    for (auto it = reordered.begin(); it != reordered.end(); ++it)
        if (it.key() != "name") swapped[it.key()] = it.value();
    Envelope resigned = g.env;
    resigned.body = QString::fromUtf8(encodeJson(swapped));
    EXPECT_FALSE(Group::verify(resigned));
    // Valid signature by a key that is not `by`.
    EXPECT_FALSE(Group::verify(signBody(other, decodeJson(g.env.body.toUtf8()))));
    EXPECT_FALSE(Group::verify(Envelope {g.env.body, "!!", g.env.pub}));

    const GroupMessage m = GroupMessage::create(me, g.id, uuid(), QString(8192, 'x'));
    EXPECT_TRUE(GroupMessage::verify(m.env));
    EXPECT_EQ(thrownText([&] { GroupMessage::create(me, g.id, uuid(), QString(8193, 'x')); }), "Malformed group message");
    Json body = decodeJson(m.env.body.toUtf8());
    body["recall"] = "x";
    // Calls _parse because verify only answers yes or no, and the error text matters here. A null
    // recall is accepted below.
    EXPECT_EQ(thrownText([&] { GroupMessage::_parse(signBody(me, body, "palvero-gmsg-v1\n")); }), "Malformed recall");
    body["recall"] = nullptr;
    EXPECT_TRUE(GroupMessage::verify(signBody(me, body, "palvero-gmsg-v1\n")));
    EXPECT_FALSE(GroupMessage::verify(signBody(me, body))); // the group tag does not sign a message
    EXPECT_FALSE(GroupMessage::verify(signBody(other, body, "palvero-gmsg-v1\n")));
}

TEST(Groups, CanApply)
{
    const Identity creator = Identity::generate("c"), a = Identity::generate("a"), b = Identity::generate("b");
    const Identity outsider = Identity::generate("x");
    const QString gid = uuid();
    // Every version shares gid, so the cases differ only by signer, number, member list and
    // creator.
    auto version = [&](const Identity &by, qint64 v, QList<const Identity *> people, QString creatorId = {}) {
        MemberMap m;
        for (const Identity *p : people) m.insert(p->id(), p->name());
        return Group::create(by, gid, "G", creatorId.isEmpty() ? creator.id() : creatorId, m, v);
    };
    const QList<const Identity *> all {&creator, &a, &b};
    const Group stored = version(creator, 5, all);
    // Ids differ on each run, so the two signers are put in order here. At equal versions the
    // greater signer id wins, so nodes that see both in opposite orders end with the same one.
    const Group byLow = version(a.id() < b.id() ? a : b, 5, all);
    const Group byHigh = version(a.id() < b.id() ? b : a, 5, all);
    struct Case {
        const char *label;
        std::optional<Group> current;
        Group incoming;
        QString me;
        bool accepted;
    };
    // Stored is at version 5: 21 is 16 ahead and accepted, 22 is 17 ahead and refused. For a known
    // group the signer must be in the stored list, so the outsider gains nothing by listing
    // itself; a first sighting has only the incoming list to go by. A member may drop itself but
    // no one else, while the creator may drop others.
    const Case cases[] = {
        {"first seen, lists me and its signer", std::nullopt, stored, a.id(), true},
        {"first seen without me", std::nullopt, version(creator, 1, {&creator, &b}), a.id(), false},
        {"first seen, signer not a member", std::nullopt, version(a, 1, {&creator, &b}), b.id(), false},
        {"other creator", stored, version(a, 6, all, a.id()), a.id(), false},
        {"version 4", stored, version(creator, 4, all), a.id(), false},
        {"version 21", stored, version(creator, 21, all), a.id(), true},
        {"version 22", stored, version(creator, 22, all), a.id(), false},
        {"same version, duplicate", stored, stored, a.id(), false},
        {"same version, greater signer", byLow, byHigh, a.id(), true},
        {"same version, smaller signer", byHigh, byLow, a.id(), false},
        {"signer not a member", stored, version(outsider, 6, {&creator, &a, &b, &outsider}), a.id(), false},
        {"member adds someone", stored, version(a, 6, {&creator, &a, &b, &outsider}), a.id(), true},
        {"member leaves", stored, version(a, 6, {&creator, &b}), b.id(), true},
        {"member removes another", stored, version(a, 6, {&creator, &a}), a.id(), false},
        {"member removes two", stored, version(a, 6, {&creator}), creator.id(), false},
        {"creator removes two", stored, version(creator, 6, {&creator}), creator.id(), true},
    };
    for (const Case &c : cases) EXPECT_EQ(Group::canApply(c.current, c.incoming, c.me), c.accepted) << c.label;
}

} // namespace
