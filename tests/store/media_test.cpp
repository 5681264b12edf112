// What the media library lists: file kinds by name, links found in texts, newest first.
#include "store/media.h"
#include "test_util.h"

using namespace palvero;

namespace {

TEST(Media, KindsByFileName)
{
    struct Case {
        const char *name;
        MediaKind kind;
    };
    // The ending decides whatever its case, so "ảnh.JPG" is an image. An ending that is neither
    // picture nor video, such as gz or pdf, gives a plain file. So does a name with no dot, with
    // nothing after the dot ("photo.") or with nothing before it (".png").
    const std::vector<Case> cases {
        {"ảnh.JPG", MediaKind::image}, {"clip.MOV", MediaKind::video}, {"a.webp", MediaKind::image},
        {"x.3gp", MediaKind::video},   {"backup.tar.gz", MediaKind::file}, {"Makefile", MediaKind::file},
        {".png", MediaKind::file},     {"photo.", MediaKind::file},     {"bao-cao.pdf", MediaKind::file},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kindForFileName(QString::fromUtf8(c.name)), c.kind);
    }
}

TEST(Media, LinksLoseTrailingPunctuationAndRepeats)
{
    EXPECT_EQ(extractLinks("xem www.vd.com.vn, rồi (https://a.vn/x?y=1). và WWW.vd.com.vn, https://a.vn/x?y=1"),
              (QStringList {"https://www.vd.com.vn", "https://a.vn/x?y=1", "https://WWW.vd.com.vn"}));
    // The scheme is recognised in capitals and kept as typed.
    EXPECT_EQ(extractLinks("HTTP://Host.vn/a!"), QStringList {"HTTP://Host.vn/a"});
    EXPECT_TRUE(extractLinks("http:// không phải, www.a và https").isEmpty());
    EXPECT_EQ(extractLinks("<https://a.vn/b>\"x\""), QStringList {"https://a.vn/b"});
}

TEST(Media, CollectedNewestFirstSkippingRecalledAndSystemItems)
{
    std::vector<ChatItem> items;
    // The returned pointer leads into the vector, so it holds only until the next add and is used
    // at once.
    const auto add = [&](const QString &id, const std::optional<QString> &text, const std::optional<QString> &file) {
        ChatItem i;
        i.id = id;
        i.text = text;
        if (file) {
            FileInfo f;
            f.name = *file;
            f.state = FileState::offered; // not downloaded: listed all the same
            i.file = f;
        }
        items.push_back(i);
        return &items.back();
    };
    add("1", "a https://one.vn b https://two.vn", std::nullopt);
    add("2", std::nullopt, "p1.png");
    add("3", std::nullopt, "p2.jpeg")->recalled = true;
    add("4", "https://one.vn", "p3.gif");
    add("5", "https://sys.vn", std::nullopt)->system = true;
    add("6", std::nullopt, "doc.pdf");

    QStringList images;
    for (const MediaEntry &e : collectMedia(items, MediaKind::image)) images << e.item.id;
    EXPECT_EQ(images, (QStringList {"4", "2"}));
    QStringList links;
    for (const MediaEntry &e : collectMedia(items, MediaKind::link)) links << e.item.id + " " + e.link;
    // The walk runs backwards inside a text too, so two.vn comes before one.vn for item 1. Repeats
    // are dropped per text only: one.vn appears for both 4 and 1.
    EXPECT_EQ(links, (QStringList {"4 https://one.vn", "1 https://two.vn", "1 https://one.vn"}));
    ASSERT_EQ(collectMedia(items, MediaKind::file).size(), 1);
    EXPECT_TRUE(collectMedia(items, MediaKind::video).isEmpty());
}

} // namespace
