// Ids as people paste them: what is found, and what the user is told when it is no id.
#include "store/peer_address.h"
#include "test_util.h"

using namespace palvero;

namespace {

// Both ids have the required 40 hex digits. The second plays the user's own id, which is refused
// although it is well formed.
const QString kId = "0123456789abcdef0123456789abcdef01234567";
const QString kOwn = "fedcba9876543210fedcba9876543210fedcba98";

TEST(PeerAddress, WhatPastedTextsMean)
{
    // A row either expects an id, with the suggested name beside it, or leaves id empty and gives
    // the start of the message instead.
    struct Case {
        QString text;
        QString id;      // found
        QString name;    // suggested
        QString problem; // the start of the message otherwise
    };
    // A found id comes back in lower case without dashes, spaces, line ends or the invisible
    // U+200B put in after 20 characters. A link is picked out of surrounding words, but a bare id
    // among words is refused because those letters count as part of it. Twelve hex digits and
    // local IP addresses get messages of their own before the general one about length, which
    // names the count: 39 for a digit too few, 41 for one too many.
    const std::vector<Case> cases {
        {groupedPeerId(kId), kId, "", ""},
        {" " + kId.toUpper() + " ", kId, "", ""},
        {"Anh thêm em nhé: palvero://peer/" + kId + "?name=Ch%E1%BB%8B%20Lan rồi nhắn lại", kId, "Chị Lan", ""},
        {"palvero://peer/" + kId + "?name=%20%20", kId, "", ""},
        {"palvero:" + kId, kId, "", ""},
        {"PALVERO://PEER/" + kId.toUpper(), kId, "", ""},
        {"mã của em là " + kId + ".\n", "", "", "Mã định danh chỉ gồm"}, // words around a bare id
        {kId + ".\r\n\n", kId, "", ""},
        {"link: palvero://peer/" + kId + ".", kId, "", ""},
        {"palvero://", "", "", "Đường dẫn Palvero này không có mã định danh nào bên trong."},
        {"palvero://peer", "", "", "Mã định danh chỉ gồm chữ số 0-9 và chữ cái a-f."},
        {"192.168.1.20:52000", "", "", "Đây là địa chỉ IP trong mạng nội bộ"},
        {"10.0.0.5", "", "", "Đây là địa chỉ IP trong mạng nội bộ"},
        {"0123-4567-89AB", "", "", "Đây là mã rút gọn 12 ký tự"},
        {"0123456789ab", "", "", "Đây là mã rút gọn 12 ký tự"},
        {kOwn, "", "", "Đây là mã của chính máy bạn."},
        {groupedPeerId(kOwn), "", "", "Đây là mã của chính máy bạn."},
        {kId.left(39), "", "", "Mã định danh phải có đúng 40 ký tự, chỗ bạn dán có 39."},
        {kId + "0", "", "", "Mã định danh phải có đúng 40 ký tự, chỗ bạn dán có 41."},
        {"   ", "", "", "Bạn chưa dán gì vào ô."},
        {"- - . :", "", "", "Chỗ bạn dán không có ký tự nào của mã định danh."},
        {QString(kId).insert(20, QChar(0x200B)), kId, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const PeerAddress a = parsePeerAddress(c.text, kOwn);
        if (!c.id.isEmpty()) {
            ASSERT_TRUE(a.found()) << a.problem.toStdString();
            EXPECT_EQ(*a.id, c.id);
            // A missing name and an empty one compare alike, so the link with "?name=%20%20" may
            // suggest nothing.
            EXPECT_EQ(a.name.value_or(""), c.name);
        } else {
            EXPECT_FALSE(a.found());
            // Only the start is compared, which leaves the rest of a longer message free to
            // change.
            EXPECT_TRUE(a.problem.startsWith(c.problem)) << a.problem.toStdString();
        }
    }
}

TEST(PeerAddress, LinkAndGroupedForms)
{
    EXPECT_EQ(peerLink(kId), "palvero://peer/" + kId);
    EXPECT_EQ(groupedPeerId(kId), "01234567-89ABCDEF-01234567-89ABCDEF-01234567");
    // Groups hold eight digits and the last one keeps what is left, so ten digits give 8 and 2.
    EXPECT_EQ(groupedPeerId("0123456789"), "01234567-89");
    EXPECT_EQ(*parsePeerAddress(peerLink(kId), kOwn).id, kId);
}

} // namespace
