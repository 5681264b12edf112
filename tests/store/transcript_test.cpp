/*
 * Pins the text form of an exported chat in three steps: the size formatter alone, then the
 * transcript builder on hand-made items with exact expected text, then a real export through a
 * node. The first two need no node or files. The last receives a message from a test peer, writes
 * it to disk and reads the file back.
 */
#include "store/transcript.h"
#include "node_fixture.h"

using namespace palvero;

namespace {

// Local time, the same zone the expected clock times and day headings are read in.
qint64 at(int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi)).toMSecsSinceEpoch(); }

ChatItem text(qint64 ts, const QString &t, bool out = false)
{
    ChatItem i;
    i.id = QString::number(ts) + t;
    i.peer = "p";
    i.ts = ts;
    i.text = t;
    i.out = out;
    return i;
}

TEST(Transcript, Sizes)
{
    struct Case {
        qint64 bytes;
        const char *text;
    };
    // Values sit on the edges: 1023 is still bytes, and 10239 bytes is 9.999 KB, which rounds to
    // "10,0". Larger amounts drop the decimal, and GB is the top unit, so 5 * 2^40 bytes gives
    // 5120 GB.
    for (const Case &c : {Case {0, "0 B"}, Case {1023, "1023 B"}, Case {1024, "1,0 KB"}, Case {1536, "1,5 KB"},
                          Case {2048, "2,0 KB"}, Case {10 * 1024 - 1, "10,0 KB"}, Case {15728640, "15 MB"},
                          Case {5LL << 40, "5120 GB"}})
        EXPECT_EQ(formatSize(c.bytes), c.text) << c.bytes;
}

TEST(Transcript, LayoutDaysAndItems)
{
    const QDateTime exported(QDate(2026, 3, 4), QTime(8, 7));
    auto name = [](const ChatItem &i) { return i.out ? QString("Tôi") : QString("Bình"); };
    EXPECT_EQ(buildTranscript(name, {}, "Trò chuyện với Bình", exported),
              "Trò chuyện với Bình\nXuất lúc 08:07 ngày 04/03/2026 từ Palvero\nSố tin: 0\n\n");

    QList<ChatItem> items;
    items << text(at(2026, 3, 2, 23, 59), "tối rồi") << text(at(2026, 3, 3, 9, 5), "dòng một\ndòng hai", true);
    // A system item whose text starts with "recall:" gets no line and is not counted: six items go
    // in, the header says 5.
    ChatItem marker = text(at(2026, 3, 3, 9, 6), "recall:x");
    marker.system = true;
    ChatItem notice = text(at(2026, 3, 3, 9, 7), "An đã vào nhóm");
    notice.system = true;
    ChatItem recalledFile = text(at(2026, 3, 3, 9, 8), "");
    recalledFile.file = FileInfo {"a.pdf", 2048, {}, {}, FileState::done, 2048};
    // Recalled wins over the attachment, so neither file name nor size may appear.
    recalledFile.recalled = true;
    ChatItem file = text(at(2026, 3, 3, 9, 9), "");
    file.file = FileInfo {"b.zip", 1023, {}, {}, FileState::done, 1023};
    items << marker << notice << recalledFile << file;
    EXPECT_EQ(buildTranscript(name, items, "T", exported).toStdString(),
              "T\nXuất lúc 08:07 ngày 04/03/2026 từ Palvero\nSố tin: 5\n\n"
              "\n--- Thứ Hai, 02/03/2026 ---\n"
              "23:59  Bình: tối rồi\n"
              "\n--- Thứ Ba, 03/03/2026 ---\n"
              "09:05  Tôi: dòng một\n"
              "       dòng hai\n"
              "09:07  * An đã vào nhóm\n"
              "09:08  Bình: (đã thu hồi)\n"
              "09:09  Bình gửi file: b.zip (1023 B)\n");
}

TEST(Transcript, ExportReplacesTheFileWholeAndReportsFailures)
{
    test::NodeBox n("An", test::privateDiscoveryPort(), false);
    test::TestPeer x(*n.node);
    x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", "chào"}});
    // Delivery is asynchronous; exporting earlier could miss the message.
    ASSERT_TRUE(test::waitFor([&] { return n.node->messages(x.id()).size() == 1; }));
    const QString target = n.dir.filePath("out/sub/Palvero - Khach.txt");
    // Ensures the content read below comes from this export.
    QFile::remove(target);
    EXPECT_EQ(test::run(n.node->exportConversation(x.id(), target)), target);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(written.startsWith("Trò chuyện với Khách\n"));
    EXPECT_TRUE(written.endsWith("  Khách: chào\n"));
    EXPECT_FALSE(QFile::exists(target + ".tmp"));

    // A target inside a plain file cannot be written: the caller hears of it.
    EXPECT_THROW(test::run(n.node->exportConversation(x.id(), target + "/nope.txt")), Error);
}

} // namespace
