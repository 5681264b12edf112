#include "store/search.h"
#include "store_fixture.h"

using namespace palvero;
using namespace palvero::test;

namespace {

TEST(Search, Folding)
{
    // Folding replaces composed letters one for one. An "a" followed by U+0301 is two characters
    // and comes back unchanged.
    const std::pair<QString, QString> cases[] = {
        {"Tiếng Việt", "tieng viet"}, {"ĐƯỜNG", "duong"}, {"Họp lúc 9h", "hop luc 9h"}, {"Ắ Ỹ đ", "a y d"}, {"abc", "abc"},
        {QString::fromUtf16(u"a\u0301"), QString::fromUtf16(u"a\u0301")}, // combining marks stay
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(foldVietnamese(in), out) << in.toStdString();
}

TEST(Search, ScansEveryConversation)
{
    QTemporaryDir dir;
    ChatStore store(dir.path());
    const QString a(40, 'a'), b(40, 'b');
    store.add(item(a, 1, 100, "Họp lúc 9h"));
    ChatItem file = item(a, 2, 200, "x");
    file.text.reset();
    file.file = FileInfo {"Biên bản họp.docx", 10, {}, {}, FileState::done, 10};
    store.add(file);
    ChatItem recalled = item(a, 3, 300, "họp lại");
    recalled.recalled = true;
    store.add(recalled);
    ChatItem notice = item(a, 4, 400, "họp hệ thống");
    notice.system = true;
    store.add(notice);
    for (int i = 0; i < 75; ++i) store.add(item(b, 100 + i, 1000 + i, "cuộc HỌP số " + QString::number(i)));

    EXPECT_TRUE(searchStore(store, "h").isEmpty());
    EXPECT_TRUE(searchStore(store, "  h ").isEmpty());
    const auto hits = searchStore(store, "hop");
    ASSERT_EQ(hits.size(), 60);
    EXPECT_EQ(hits.first().item.ts, 1074); // newest first
    EXPECT_EQ(hits.last().item.ts, 1015);
    const auto few = searchStore(store, "hop l");
    ASSERT_EQ(few.size(), 1);
    EXPECT_EQ(few[0].item.id, item(a, 1, 0).id);
    const auto files = searchStore(store, "bien ban");
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].conversationId, a);
    // A caption and its file read as one line: a query may run from one into the other.
    ChatItem captioned = item(a, 5, 500, "Gửi anh bản");
    captioned.file = FileInfo {"kế hoạch.xlsx", 10, {}, {}, FileState::done, 10};
    store.add(captioned);
    ASSERT_EQ(searchStore(store, "ban ke hoach").size(), 1);
    EXPECT_EQ(searchStore(store, "ban ke hoach")[0].item.id, captioned.id);
    EXPECT_TRUE(searchStore(store, "bankeh").isEmpty());
    // Equal times keep the order they were found in.
    const QString c(40, 'c');
    for (int i = 0; i < 3; ++i) store.add(item(c, 200 + i, 5000, "đồng hồ " + QString::number(i)));
    const auto same = searchStore(store, "dong ho");
    ASSERT_EQ(same.size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(same[i].item.text, "đồng hồ " + QString::number(i));
}

TEST(Search, TextsTheTableCannotFoldAreStillFound)
{
    QTemporaryDir dir;
    ChatStore store(dir.path());
    const QString a(40, 'a');
    const struct {
        int n;
        QString text;
    } texts[] = {
        {1, QString::fromUtf8("Họp nhé 😀")}, // found before the emoji
        {2, QString::fromUtf8("😀 rồi HỌP")}, // only after it
        {3, QString::fromUtf8("İstanbul họp")}, // a letter whose lower case is two units
        {4, QString::fromUtf8("😀 không có gì")},
    };
    for (const auto &t : texts) store.add(item(a, t.n, 100 + t.n, t.text));
    QStringList found;
    for (const SearchHit &h : searchStore(store, "hop")) found << *h.item.text;
    EXPECT_EQ(found, QStringList({texts[2].text, texts[1].text, texts[0].text}));
    ASSERT_EQ(searchStore(store, QString::fromUtf8("😀 KHÔNG")).size(), 1);
}

// A large store is searched in parts at once; however it is split, the hits are the same, and
// equal times still come in the order of the histories.
TEST(Search, TheHitsAreTheSameHoweverTheStoreIsSplit)
{
    QTemporaryDir dir;
    ChatStore store(dir.path());
    QStringList histories;
    int n = 0;
    for (int h = 0; h < 6; ++h) {
        const QString id(40, QChar('a' + h));
        histories << id;
        for (int i = 0; i < 2000 + 700 * h; ++i) store.add(item(id, ++n, i, QString("việc %1 của nhóm %2").arg(i).arg(h)));
        store.add(item(id, ++n, 99999, "cùng lúc ở nhóm " + QString::number(h)));
    }
    const auto ids = [](const QList<SearchHit> &hits) {
        QStringList out;
        for (const SearchHit &h : hits) out << h.conversationId + "/" + h.item.id;
        return out;
    };
    const auto ties = searchStore(store, "cung luc", 1);
    ASSERT_EQ(ties.size(), 6);
    for (int h = 0; h < 6; ++h) EXPECT_EQ(ties[h].conversationId, histories[h]);
    for (const char *query : {"cung luc", "viec 19", "nhom 3", "viec 2999"}) {
        const QStringList whole = ids(searchStore(store, query, 1));
        EXPECT_FALSE(whole.isEmpty()) << query;
        for (int parts : {2, 3, 4, 7}) EXPECT_EQ(ids(searchStore(store, query, parts)), whole) << query << " in " << parts << " parts";
    }
}

} // namespace
