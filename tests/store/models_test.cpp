/*
 * Checks how chat items, files, contacts and envelopes turn into JSON and back, and how malformed
 * values are treated. Writing is compared byte for byte, so the order of keys and the absence of
 * unset ones are part of the format. Reading starts from valid objects with single values changed,
 * which separates values that raise FormatError from those that quietly fall back to a default.
 * The remaining checks need no JSON: they cover hidden markers, group ids and the rounding of
 * times.
 */
#include "base/errors.h"
#include "store/models.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

using namespace palvero;

namespace {

TEST(Models, ItemRoundTripAndKeyOrder)
{
    ChatItem i;
    i.id = "123e4567-e89b-42d3-a456-426614174000";
    i.peer = QString(40, 'a');
    i.out = true;
    i.ts = 1700000000123;
    i.text = "Xin chào";
    i.file = FileInfo {"a.txt", 12, QString("ab"), std::nullopt, FileState::offered, 0};
    i.status = MessageStatus::sent;
    i.author = QString(40, 'b');
    i.env = Envelope {"{}", "s", "p"};
    i.recalled = true;
    const QByteArray json = encodeJson(i.toJson());
    // Bytes are compared, not parsed values, so a moved key or an escaped "à" fails here. The file
    // keeps its path key as null when there is no path.
    EXPECT_EQ(json, QByteArray(R"({"id":"123e4567-e89b-42d3-a456-426614174000","peer":")") + QByteArray(40, 'a')
                        + R"(","out":true,"ts":1700000000123,"text":"Xin chào","file":{"name":"a.txt","size":12,"path":null,"state":"offered","sha":"ab"},"status":"sent","author":")"
                        + QByteArray(40, 'b') + R"(","env":{"body":"{}","sig":"s","pub":"p"},"recalled":true})");
    const ChatItem back = ChatItem::fromJson(decodeJson(json));
    EXPECT_EQ(encodeJson(back.toJson()), json);

    ChatItem minimal;
    minimal.id = "x";
    minimal.peer = "g_y";
    minimal.ts = -1;
    // Unset optional parts leave no key behind, whereas out and status are written even at their
    // defaults. A negative time is valid, and the "g_" at the start of peer is enough to make the
    // item a group one.
    EXPECT_EQ(encodeJson(minimal.toJson()), QByteArray(R"({"id":"x","peer":"g_y","out":false,"ts":-1,"status":"pending"})"));
    EXPECT_TRUE(minimal.isGroup());
}

TEST(Models, ReadingRules)
{
    const Json base = decodeJson(R"({"id":"x","peer":"p","out":false,"ts":5,"status":"delivered"})");
    // Works on a copy of base, so each case differs from a valid item in one key and that key
    // alone explains the result.
    auto with = [&](const char *key, const Json &v) {
        Json j = base;
        if (v.is_discarded())
            j.erase(key);
        else
            j[key] = v;
        return j;
    };
    // Required keys refuse another type, and optional ones such as text do too once they are
    // present. A time must be a whole number within 8640000000000000 on either side of zero: one
    // more fails, and the lower limit itself is accepted below.
    const std::pair<const char *, Json> bad[] = {
        {"id", Json(5)}, {"peer", Json(nullptr)}, {"out", Json("true")}, {"ts", Json(1.5)}, {"ts", Json(8640000000000001LL)},
        {"status", Json("read")}, {"status", Json(1)}, {"text", Json(5)}, {"file", Json("f")}, {"env", Json::array()},
    };
    for (const auto &[key, value] : bad) EXPECT_THROW(ChatItem::fromJson(with(key, value)), FormatError) << key << value.dump();
    EXPECT_NO_THROW(ChatItem::fromJson(with("ts", Json(-8640000000000000LL))));
    // "system": false reads like no key at all; a non-boolean is not true either.
    EXPECT_FALSE(ChatItem::fromJson(with("system", Json(false))).system);
    EXPECT_FALSE(ChatItem::fromJson(with("system", Json("true"))).system);
    EXPECT_TRUE(ChatItem::fromJson(with("system", Json(true))).system);

    // A transfer cannot go on after a restart, so "transferring" is read as failed with nothing
    // transferred.
    const FileInfo moving = FileInfo::fromJson(decodeJson(R"({"name":"f","size":1000,"path":null,"state":"transferring"})"));
    EXPECT_EQ(moving.state, FileState::failed);
    EXPECT_EQ(moving.transferred, 0);
    const FileInfo done = FileInfo::fromJson(decodeJson(R"({"name":"f","size":1000,"path":"/x","state":"done"})"));
    // Progress is not among the keys here; for a finished file it is taken from size, hence 1000.
    EXPECT_EQ(done.transferred, 1000);
    EXPECT_EQ(done.path, QString("/x"));
    EXPECT_THROW(FileInfo::fromJson(decodeJson(R"({"name":"f","size":"1","state":"done"})")), FormatError);
    // Who cancelled survives a restart; files written before the mark, or with one unknown, read as none.
    FileInfo stopped = moving;
    stopped.cancelledBy = Canceller::peer;
    EXPECT_EQ(FileInfo::fromJson(stopped.toJson()).cancelledBy, Canceller::peer);
    EXPECT_EQ(moving.cancelledBy, Canceller::none);
    EXPECT_EQ(FileInfo::fromJson(decodeJson(R"({"name":"f","size":1,"path":null,"state":"failed","cancel":"x"})")).cancelledBy,
              Canceller::none);

    // The number 1 is not the boolean true, so nv reads as false, and a false nv is left out when
    // written. A wrong type in seen is less forgiving and throws.
    const Contact c = Contact::fromJson(decodeJson(R"({"id":"a","name":"An","seen":7,"nv":1})"));
    EXPECT_EQ(c.seen, 7);
    EXPECT_FALSE(c.nv);
    EXPECT_EQ(encodeJson(c.toJson()), QByteArray(R"({"id":"a","name":"An","seen":7})"));
    EXPECT_THROW(Contact::fromJson(decodeJson(R"({"id":"a","name":"An","seen":"7"})")), FormatError);
    EXPECT_THROW(Envelope::fromJson(decodeJson(R"({"body":"a","sig":"b"})")), FormatError);
}

TEST(Models, HiddenMarkersAndTimes)
{
    ChatItem marker;
    marker.system = true;
    marker.text = "recall:123";
    EXPECT_TRUE(isHiddenMarker(marker));
    ChatItem user = marker;
    user.system = false;
    EXPECT_FALSE(isHiddenMarker(user));
    ChatItem empty;
    empty.system = true;
    // A system item without any text must be handled too, and it stays visible.
    EXPECT_FALSE(isHiddenMarker(empty));
    EXPECT_TRUE(isGroupConversation("g_123"));
    EXPECT_FALSE(isGroupConversation(QString(40, 'a')));
    // Before 1970 rounding goes down, so reading back never moves a time later.
    EXPECT_EQ(floorMillis(-1), -1);
    // Exact seconds stay put, while -1001 ms is -1.001 s and goes down to -2. Plain integer
    // division would cut towards zero and give -1.
    EXPECT_EQ(floorMillis(-1000), -1);
    EXPECT_EQ(floorMillis(-1001), -2);
    EXPECT_EQ(floorMillis(1999), 1);
}

} // namespace
