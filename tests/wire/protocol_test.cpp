#include "base/errors.h"
#include "wire/protocol.h"
#include "test_util.h"

#include <nlohmann/json.hpp>

using namespace palvero;
using palvero::test::thrownText;

namespace {

std::vector<QByteArray> drain(FrameDecoder &d)
{
    std::vector<QByteArray> out;
    while (auto f = d.next()) out.push_back(f->toByteArray());
    return out;
}

TEST(Frames, EncodeIsBigEndianLengthThenPayload)
{
    EXPECT_EQ(encodeFrame("abc"), QByteArray("\x00\x00\x00\x03" "abc", 7));
    EXPECT_EQ(encodeFrame({}), QByteArray(4, 0));
    EXPECT_EQ(encodeFrame(QByteArray(258, 'x')).left(4), QByteArray("\x00\x00\x01\x02", 4));
}

TEST(Frames, DecodesWhateverTheChunking)
{
    const std::vector<QByteArray> payloads = {"first", "", QByteArray(70000, 'z'), "{\"t\":\"ping\"}"};
    QByteArray stream;
    for (const auto &p : payloads) stream += encodeFrame(p);

    for (int chunkSize : {1, 2, 3, 5, 4096, int(stream.size())}) {
        SCOPED_TRACE(chunkSize);
        FrameDecoder d;
        std::vector<QByteArray> got;
        for (qsizetype i = 0; i < stream.size(); i += chunkSize) {
            d.push(stream.mid(i, chunkSize));
            for (auto &f : drain(d)) got.push_back(f);
        }
        EXPECT_EQ(got, payloads);
        EXPECT_EQ(d.buffered(), 0);
    }
}

TEST(Frames, SeveralFramesInOneChunkComeOutInOrderWithoutCopies)
{
    const QByteArray chunk = encodeFrame("one") + encodeFrame("two") + encodeFrame("three") + QByteArray("\x00\x00", 2);
    FrameDecoder d;
    d.push(chunk);
    std::vector<Frame> frames;
    while (auto f = d.next()) frames.push_back(*f);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].toByteArray(), "one");
    EXPECT_EQ(frames[2].toByteArray(), "three");
    for (const Frame &f : frames) EXPECT_TRUE(f.sharesBuffer(chunk));
    // The half prefix waits for the rest.
    d.push(QByteArray("\x00\x01!", 3));
    auto last = d.next();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->toByteArray(), "!");
}

TEST(Frames, ADrippedFrameIsHeldInOneBufferAndBulkChunksAreNotCopied)
{
    // A largest frame arriving a byte at a time: a few dozen buffers, not a million.
    const QByteArray big = encodeFrame(QByteArray(kMaxFramePayload, 'd'));
    FrameDecoder d;
    for (qsizetype i = 0; i + 1 < big.size(); ++i) {
        d.push(big.mid(i, 1));
        ASSERT_FALSE(d.next());
    }
    EXPECT_LE(d.pieces(), kMaxFramePayload / FrameDecoder::kJoinBelow + 1);
    d.push(big.right(1));
    auto frame = d.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), kMaxFramePayload);
    // Large reads stay as they came: whole frames inside them are not copied.
    const QByteArray a = encodeFrame(QByteArray(100000, 'a')) + encodeFrame(QByteArray(100000, 'b'));
    const QByteArray b = encodeFrame(QByteArray(150000, 'c')) + encodeFrame(QByteArray(50000, 'e'));
    d.push(a);
    d.push(b);
    std::vector<Frame> frames;
    while (auto f = d.next()) frames.push_back(*f);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].sharesBuffer(a) && frames[1].sharesBuffer(a));
    EXPECT_TRUE(frames[2].sharesBuffer(b) && frames[3].sharesBuffer(b));
}

TEST(Frames, SizeLimitBoundary)
{
    {
        FrameDecoder d;
        d.push(encodeFrame(QByteArray(kMaxFramePayload, 'a')));
        auto f = d.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size(), kMaxFramePayload);
    }
    {
        // Fails as soon as the prefix is readable, before any payload.
        FrameDecoder d;
        d.push(QByteArray("\x00\x10\x00", 3));
        EXPECT_FALSE(d.next());
        d.push(QByteArray("\x01", 1));
        EXPECT_EQ(thrownText([&] { d.next(); }), "Frame too large: 1048577 bytes");
        EXPECT_THROW(d.next(), FormatError); // and stays failed
    }
    {
        FrameDecoder d;
        d.push(QByteArray("\xff\xff\xff\xff", 4));
        EXPECT_EQ(thrownText([&] { d.next(); }), "Frame too large: 4294967295 bytes");
    }
}

TEST(Json, EncodesCompactInInsertionOrder)
{
    Json j = Json::object();
    j["t"] = "msg";
    j["id"] = "x";
    j["ts"] = 1700000000123LL;
    j["a"] = Json::array({1, 2.5, true, nullptr});
    j["text"] = "Xin chào \"bạn\"";
    EXPECT_EQ(encodeJson(j),
              QByteArray(R"({"t":"msg","id":"x","ts":1700000000123,"a":[1,2.5,true,null],"text":"Xin chào \"bạn\""})"));
    const Json back = decodeJson(encodeJson(j));
    EXPECT_EQ(back, j);
    EXPECT_EQ(back.begin().key(), "t");
    EXPECT_TRUE(back["ts"].is_number_integer());
}

TEST(Json, RejectsWhatIsNotAStrictObject)
{
    EXPECT_EQ(thrownText([] { decodeJson("[1]"); }), "Expected a JSON object");
    EXPECT_EQ(thrownText([] { decodeJson("\"s\""); }), "Expected a JSON object");
    EXPECT_EQ(thrownText([] { decodeJson("null"); }), "Expected a JSON object");
    const QByteArray bad[] = {"", "{", "{\"a\":1}x", "{'a':1}", "{\"a\":\"\xc3\x28\"}", "{\"a\":\"\xed\xa0\x80\"}",
                              "{\"a\":\"\\ud800\"}", "\xef\xbb\xbf{}"};
    for (const QByteArray &b : bad) {
        SCOPED_TRACE(b.toStdString());
        EXPECT_THROW(decodeJson(b), FormatError);
    }
    EXPECT_NO_THROW(decodeJson("  {\"a\" : [ ] }\n"));
}

TEST(Validators, UuidAndPeerId)
{
    const struct {
        const char *value;
        bool uuid, peer;
    } cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true, false},
        {"123E4567-E89B-42D3-A456-426614174000", false, false},
        {"{123e4567-e89b-42d3-a456-426614174000}", false, false},
        {"123e4567e89b42d3a456426614174000", false, false},
        {"123e4567-e89b-42d3-a456-42661417400g", false, false},
        {"3fa2c19b0d7e3fa2c19b0d7e3fa2c19b0d7e3fa2", false, true},
        {"3FA2C19B0D7E3FA2C19B0D7E3FA2C19B0D7E3FA2", false, false},
        {"3fa2c19b0d7e3fa2c19b0d7e3fa2c19b0d7e3fa", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(isUuid(QString::fromLatin1(c.value)), c.uuid);
        EXPECT_EQ(isPeerId(QString::fromLatin1(c.value)), c.peer);
        EXPECT_EQ(isUuid(Json(c.value)), c.uuid);
        EXPECT_EQ(isPeerId(Json(c.value)), c.peer);
    }
    for (const Json &notText : {Json(5), Json(nullptr), Json::array(), Json::object()}) {
        EXPECT_FALSE(isUuid(notText));
        EXPECT_FALSE(isPeerId(notText));
    }
}

TEST(Validators, CleanDisplayName)
{
    const QString sixty(60, u'a');
    const struct {
        QString in, out;
    } cases[] = {
        {"  Lan  ", "Lan"},
        {"Lan\tAnh", "Lan Anh"},
        {"\nLan\r\n", "Lan"},
        {"A\x7f" "B", "A B"},
        {QString::fromUtf16(u"\uFEFF\u00A0Minh\u3000"), "Minh"},
        {sixty + "b", sixty},
        {QString(59, u'a') + QString::fromUtf16(u"\U0001F600"), QString(59, u'a')}, // no half emoji
        {"\t\n", ""},
        {QString::fromUtf16(u"Nguyễn Văn An"), QString::fromUtf16(u"Nguyễn Văn An")},
    };
    for (const auto &c : cases) EXPECT_EQ(cleanDisplayName(c.in), c.out) << c.in.toStdString();
    EXPECT_EQ(cleanDisplayName(Json(42)), "");
    EXPECT_EQ(cleanDisplayName(Json(nullptr)), "");
    EXPECT_EQ(cleanDisplayName(Json(" x ")), "x");
}

TEST(Validators, TypedMemberReads)
{
    const Json j = decodeJson(R"({"s":"x","i":5,"r":1.9,"b":true,"big":18446744073709551615})");
    EXPECT_EQ(jsonText(j, "s"), QString("x"));
    EXPECT_FALSE(jsonText(j, "i"));
    EXPECT_EQ(jsonInt(j, "i"), 5);
    EXPECT_FALSE(jsonInt(j, "r")); // a real is never silently cut to an integer
    EXPECT_FALSE(jsonInt(j, "big"));
    EXPECT_EQ(jsonBool(j, "b"), true);
    EXPECT_FALSE(jsonText(j, "missing"));
    EXPECT_FALSE(base64DecodeText("not base64!"));
    EXPECT_EQ(base64DecodeText("aGk="), QByteArray("hi"));
}

} // namespace
