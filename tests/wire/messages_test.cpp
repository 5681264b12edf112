#include "base/errors.h"
#include "wire/avatar_messages.h"
#include "wire/bridge_messages.h"
#include "wire/channel_messages.h"
#include "wire/chat_messages.h"
#include "wire/file_messages.h"
#include "wire/group_messages.h"
#include "wire/relay_messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace palvero;

namespace {

const QString kId = QStringLiteral("0b5e8c1a-3f2d-4e6b-9a7c-1d2e3f4a5b6c");

// Other implementations read these bytes: the field names, their order and their types are
// part of the protocol.
TEST(WireMessages, EncodeToTheBytesPeersExpect)
{
    const std::string id = kId.toStdString();
    const struct {
        Json message;
        std::string bytes;
    } cases[] = {
        {TextMessage {kId, 1700000000000, QStringLiteral("chào")}.toJson(),
         R"({"t":"msg","id":")" + id + R"(","ts":1700000000000,"text":"chào"})"},
        {Receipt {kId}.toJson(), R"({"t":"ack","id":")" + id + R"("})"},
        {Recall {kId, QStringLiteral("m1")}.toJson(), R"({"t":"recall","id":")" + id + R"(","marker":"m1"})"},
        {RecallAck {QStringLiteral("m1")}.toJson(), R"({"t":"recall-ack","marker":"m1"})"},
        {pingMessage(), R"({"t":"ping"})"},
        {pongMessage(), R"({"t":"pong"})"},
        {FileOffer {kId, 5, QStringLiteral("a.txt"), 12}.toJson(),
         R"({"t":"file-offer","fid":")" + id + R"(","ts":5,"name":"a.txt","size":12})"},
        {FileAccept {kId, 65536}.toJson(), R"({"t":"file-accept","fid":")" + id + R"(","from":65536})"},
        {FileDecline {kId}.toJson(), R"({"t":"file-decline","fid":")" + id + R"("})"},
        {FileStart {kId, 0}.toJson(), R"({"t":"file-start","fid":")" + id + R"(","from":0})"},
        {FileEnd {kId, QStringLiteral("ab")}.toJson(), R"({"t":"file-end","fid":")" + id + R"(","sha256":"ab"})"},
        {FileDone {kId, false}.toJson(), R"({"t":"file-done","fid":")" + id + R"(","ok":false})"},
        {FileCancel {kId}.toJson(), R"({"t":"file-cancel","fid":")" + id + R"("})"},
        {FileCancel {kId, true}.toJson(), R"({"t":"file-cancel","fid":")" + id + R"(","user":true})"},
        {GroupFileGet {QStringLiteral("g1"), kId, 7}.toJson(), R"({"t":"gfile-get","gid":"g1","fid":")" + id + R"(","from":7})"},
        {GroupFileMiss {kId}.toJson(), R"({"t":"gfile-miss","fid":")" + id + R"("})"},
        {RelayEnvelope {Json {{"id", id}}}.toJson(RelayEnvelope::kPut), R"({"t":"relay-put","env":{"id":")" + id + R"("}})"},
        {RelayEnvelope {Json::object()}.toJson(RelayEnvelope::kDeliver), R"({"t":"relay-deliver","env":{}})"},
        {RelayReceipt {kId}.toJson(RelayReceipt::kOk), R"({"t":"relay-ok","id":")" + id + R"("})"},
        {RelayReceipt {kId}.toJson(RelayReceipt::kAck), R"({"t":"relay-ack","id":")" + id + R"("})"},
        {avatarRequest(), R"({"t":"avatar-get"})"},
        {AvatarPicture {QStringLiteral("00ff"), QStringLiteral("iVBO")}.toJson(), R"({"t":"avatar","hash":"00ff","png":"iVBO"})"},
        {AvatarPicture {}.toJson(), R"({"t":"avatar","hash":null})"},
        {AvatarNews {}.toJson(), R"({"t":"avatar-new","hash":null})"},
        {AvatarNews {QStringLiteral("00ff")}.toJson(), R"({"t":"avatar-new","hash":"00ff"})"},
        {GroupEnvelope {Json {{"body", "b"}}}.toJson(GroupEnvelope::kInfo), R"({"t":"ginfo","env":{"body":"b"}})"},
        {GroupEnvelope {Json {{"body", "b"}}}.toJson(GroupEnvelope::kPost), R"({"t":"gmsg","env":{"body":"b"}})"},
        {GroupInfoRequest {QStringLiteral("g1")}.toJson(), R"({"t":"ginfo-req","gid":"g1"})"},
        {GroupAck {QStringLiteral("g1"), kId}.toJson(), R"({"t":"gack","gid":"g1","id":")" + id + R"("})"},
        {GroupDigest {QStringLiteral("g1"), 3, 2, QStringLiteral("89ab")}.toJson(), R"({"t":"gsyncd","gid":"g1","v":3,"n":2,"h":"89ab"})"},
        {GroupList {QStringLiteral("g1"), QStringList {kId}, false, true}.toJson(), R"({"t":"gsync","gid":"g1","have":[")" + id + R"("],"asked":true})"},
        {GroupList {QStringLiteral("g1"), QStringList {}, true, true}.toJson(), R"({"t":"gsync","gid":"g1","have":[],"req":true,"asked":true})"},
        {ProfileMessage {QStringLiteral("Lan"), QStringLiteral("00ff"), QByteArray(1, 's')}.toJson(), R"({"t":"profile","name":"Lan","av":"00ff","psig":"cw=="})"},
        {ProfileMessage {QStringLiteral("Lan"), std::nullopt, QByteArray(1, 's')}.toJson(), R"({"t":"profile","name":"Lan","psig":"cw=="})"},
        {HelloMessage {QStringLiteral("Lan"), QByteArray(1, 'p'), QByteArray(1, 'e'), QByteArray(1, 's'), QStringLiteral("00ff"),
                       QStringLiteral("1.2"), QByteArray(1, 'm'), QByteArray(1, 'n'), QByteArray(1, 'q')}.toJson(),
         R"({"t":"hello","app":"palvero","v":1,"name":"Lan","pub":"cA==","eph":"ZQ==","sig":"cw==","av":"00ff","ver":"1.2","mbox":"bQ==","msig":"bg==","psig":"cQ=="})"},
    };
    for (const auto &c : cases) EXPECT_EQ(encodeJson(c.message).toStdString(), c.bytes);
}

TEST(WireMessages, TextsArePickedUpOnlyWhenWellFormed)
{
    const auto decode = [](const std::string &json) { return TextMessage::fromJson(decodeJson(QByteArray::fromStdString(json))); };
    const std::string id = kId.toStdString();
    const std::string longest(kMaxTextLength, 'x');

    const auto text = decode(R"({"t":"msg","id":")" + id + R"(","ts":42,"text":")" + longest + R"("})");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->id, kId);
    EXPECT_EQ(text->ts, 42);
    EXPECT_EQ(text->text.size(), kMaxTextLength);
    // A time that is not a number is no time at all: the receiver uses its own clock.
    EXPECT_EQ(decode(R"({"id":")" + id + R"(","ts":"soon","text":"a"})")->ts, std::nullopt);

    for (const std::string &dropped : std::vector<std::string> {R"({"id":"not-a-uuid","text":"a"})", R"({"id":")" + id + R"("})",
                                       R"({"id":")" + id + R"(","text":7})", R"({"id":")" + id + R"(","text":")" + longest + "x\"}"})
        EXPECT_FALSE(decode(dropped)) << dropped;
    // Past any date a clock can show: the message is refused, not kept with a made-up time.
    EXPECT_THROW(decode(R"({"id":")" + id + R"(","ts":9000000000000000000,"text":"a"})"), FormatError);
    EXPECT_THROW(decode(R"({"id":")" + id + R"(","ts":-8640000000000001,"text":"a"})"), FormatError);
}

TEST(WireMessages, FileMessagesNeedTheirFileAndReadFlagsStrictly)
{
    const auto json = [](const char *text) { return decodeJson(QByteArray(text)); };
    EXPECT_FALSE(FileAccept::fromJson(json(R"({"t":"file-accept","from":3})")));
    EXPECT_FALSE(FileOffer::fromJson(json(R"({"t":"file-offer","fid":"x","size":3})")));
    EXPECT_EQ(FileAccept::fromJson(json(R"({"fid":"f","from":"3"})"))->from, 0);
    // Only a literal true counts: a peer's "1" or "yes" is not a person's choice or a success.
    EXPECT_TRUE(FileDone::fromJson(json(R"({"fid":"f","ok":true})"))->ok);
    EXPECT_FALSE(FileDone::fromJson(json(R"({"fid":"f","ok":1})"))->ok);
    EXPECT_FALSE(FileCancel::fromJson(json(R"({"fid":"f","user":"yes"})"))->user);
    EXPECT_FALSE(Receipt::fromJson(json(R"({"t":"ack","id":5})")));
    EXPECT_FALSE(RelayEnvelope::fromJson(json(R"({"t":"relay-put","env":"sealed"})")));

    // A list keeps only the ids that are texts; one that is not an array is no list.
    EXPECT_EQ(GroupList::fromJson(json(R"({"have":["a",3,"b"]})"), "g").have, QStringList({"a", "b"}));
    EXPECT_FALSE(GroupList::fromJson(json(R"({"have":"a"})"), "g").have);
    EXPECT_FALSE(GroupDigest::fromJson(json(R"({"n":2})"), GroupRef {"g"}).sameContent(GroupDigest {"g", 1, 2, "h"}));
    EXPECT_TRUE(GroupDigest::fromJson(json(R"({"n":2,"h":"h","v":9})"), GroupRef {"g", 9}).sameContent(GroupDigest {"g", 1, 2, "h"}));

    const FileOffer offer = *FileOffer::fromJson(FileOffer {kId, 5, QStringLiteral("b.zip"), 1 << 20}.toJson());
    EXPECT_EQ(offer.fid, kId);
    EXPECT_EQ(offer.ts, 5);
    EXPECT_EQ(offer.name, QStringLiteral("b.zip"));
    EXPECT_EQ(offer.size, 1 << 20);
}

// The bridge server and the nodes are released apart: these bytes are what either end expects.
TEST(WireMessages, BridgeControlEncodesToTheBytesBothEndsExpect)
{
    const std::string peer(40, 'a');
    const QString peerId = QString::fromStdString(peer);
    const struct {
        Json message;
        std::string bytes;
    } cases[] = {
        {BridgeHello {QByteArray("\x00\x01\x02", 3)}.toJson(), R"({"t":"hello","challenge":"AAEC"})"},
        {BridgeAuth {peerId, QByteArray(1, 'k'), QByteArray(1, 's'), QStringLiteral("Lan"), std::nullopt}.toJson(),
         R"({"t":"auth","v":1,"id":")" + peer + R"(","pub":"aw==","sig":"cw==","name":"Lan"})"},
        {BridgeAuth {peerId, QByteArray(1, 'k'), QByteArray(1, 's'), QString(), QStringLiteral("ma")}.toJson(),
         R"({"t":"auth","v":1,"id":")" + peer + R"(","pub":"aw==","sig":"cw==","name":"","token":"ma"})"},
        {BridgeReady {Json::array({Json {{"urls", "stun:x"}}}), false, {}}.toJson(), R"({"t":"ready","ice":[{"urls":"stun:x"}],"roster":false})"},
        {BridgePeer {peerId, QStringLiteral("Lan")}.toJson(), R"({"id":")" + peer + R"(","name":"Lan"})"},
        {BridgePresence {peerId, QStringLiteral("Lan")}.toJson(BridgePresence::kOnline), R"({"t":"online","id":")" + peer + R"(","name":"Lan"})"},
        {BridgePresence {peerId, {}}.toJson(BridgePresence::kOffline), R"({"t":"offline","id":")" + peer + R"("})"},
        {BridgeOpen {3, peerId}.toJson(), R"({"t":"open","rid":3,"to":")" + peer + R"("})"},
        {BridgeSession {3, 9, peerId}.toJson(), R"({"t":"opened","rid":3,"sid":9,"peer":")" + peer + R"("})"},
        {BridgeSession {std::nullopt, 9, peerId}.toJson(), R"({"t":"incoming","sid":9,"peer":")" + peer + R"("})"},
        {BridgeClose {9}.toJson(BridgeClose::kClose), R"({"t":"close","sid":9})"},
        {BridgeClose {9}.toJson(BridgeClose::kClosed), R"({"t":"closed","sid":9})"},
        {BridgeError {3, QStringLiteral("Quá nhiều phiên đang mở")}.toJson(), R"({"t":"error","rid":3,"msg":"Quá nhiều phiên đang mở"})"},
        {BridgeError {std::nullopt, QStringLiteral("Sai mã đơn vị")}.toJson(), R"({"t":"error","msg":"Sai mã đơn vị"})"},
    };
    for (const auto &c : cases) EXPECT_EQ(encodeJson(c.message).toStdString(), c.bytes);
}

TEST(WireMessages, BridgeControlFromTheOtherEndIsCheckedBeforeUse)
{
    const auto json = [](const std::string &text) { return decodeJson(QByteArray::fromStdString(text)); };
    const std::string peer(40, 'a');
    const std::string key = base64Encode(QByteArray(32, 'k')).toStdString();

    const auto auth = BridgeAuth::fromJson(json(R"({"v":1,"id":")" + peer + R"(","pub":")" + key + R"(","sig":"cw==","name":"  Lan\n"})"));
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->name, QStringLiteral("Lan"));
    EXPECT_EQ(auth->publicKey, QByteArray(32, 'k'));
    EXPECT_FALSE(auth->token);
    for (const std::string &refused : std::vector<std::string> {
             R"({"v":2,"id":")" + peer + R"(","pub":")" + key + R"(","sig":"cw=="})",
             R"({"v":1,"id":"Lan","pub":")" + key + R"(","sig":"cw=="})",
             R"({"v":1,"id":")" + peer + R"(","pub":"aw==","sig":"cw=="})",
             R"({"v":1,"id":")" + peer + R"(","pub":")" + key + R"(","sig":"not base64!"})",
             R"({"v":1,"id":")" + peer + R"(","pub":")" + key + R"("})"})
        EXPECT_FALSE(BridgeAuth::fromJson(json(refused))) << refused;

    // A session number outside 32 bits names no session either end keeps.
    EXPECT_TRUE(BridgeSession::fromJson(json(R"({"sid":4294967295,"peer":")" + peer + R"("})"), BridgeSession::kIncoming));
    EXPECT_FALSE(BridgeSession::fromJson(json(R"({"sid":4294967296,"peer":")" + peer + R"("})"), BridgeSession::kIncoming));
    EXPECT_FALSE(BridgeSession::fromJson(json(R"({"sid":-1,"peer":")" + peer + R"("})"), BridgeSession::kIncoming));
    EXPECT_FALSE(BridgeSession::fromJson(json(R"({"sid":1,"peer":")" + peer + R"("})"), BridgeSession::kOpened)); // no rid
    EXPECT_FALSE(BridgeSession::fromJson(json(R"({"rid":1,"sid":1,"peer":"x"})"), BridgeSession::kOpened));

    // The roster keeps well-formed peers only, and none at all when the server keeps no roster.
    const BridgeReady ready = BridgeReady::fromJson(json(R"({"peers":[{"id":")" + peer + R"(","name":7},{"id":"x"},3]})"));
    EXPECT_TRUE(ready.roster);
    ASSERT_EQ(ready.peers.size(), 1);
    EXPECT_EQ(ready.peers[0].name, QString());
    EXPECT_TRUE(BridgeReady::fromJson(json(R"({"roster":false,"peers":[{"id":")" + peer + R"("}]})")).peers.isEmpty());
    EXPECT_TRUE(BridgeReady::fromJson(json(R"({"roster":"no"})")).roster);

    EXPECT_EQ(BridgeError::fromJson(json(R"({"msg":5})")).message, QStringLiteral("Máy trung chuyển báo lỗi"));
    EXPECT_FALSE(BridgePresence::fromJson(json(R"({"id":"x"})"), BridgePresence::kOnline));
    EXPECT_TRUE(BridgePresence::fromJson(json(R"({"id":"x"})"), BridgePresence::kOffline));
}

} // namespace
