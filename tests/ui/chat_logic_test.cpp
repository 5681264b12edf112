#include "ui/chat_logic.h"
#include "test_util.h"

using namespace palvero;
using namespace palvero::ui;

namespace {

// Builds the timestamp from local time, so a midnight in a test is also a midnight for code that
// splits days by local date, whatever the machine's time zone.
qint64 at(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toMSecsSinceEpoch();
}

// By default an incoming, delivered text from peer "p". The id comes from the timestamp, so two
// items with the same time share an id.
ChatItem item(qint64 ts, bool out = false, MessageStatus status = MessageStatus::delivered)
{
    ChatItem i;
    i.id = QString::number(ts);
    i.peer = "p";
    i.ts = ts;
    i.out = out;
    i.text = "x";
    i.status = status;
    return i;
}

// Starts from an ordinary incoming item, so only the system flag and the text set it apart.
ChatItem systemItem(qint64 ts, const QString &text)
{
    ChatItem i = item(ts);
    i.system = true;
    i.text = text;
    return i;
}

TEST(ChatLogic, DayLabelsAndTimes)
{
    // A Monday at 10:00. Days are compared by calendar date and not by elapsed hours: 23:59:59 the
    // evening before is only ten hours back and is still yesterday.
    const QDateTime now(QDate(2026, 12, 14), QTime(10, 0));
    struct Case {
        QDateTime t;
        QString label;
    };
    // Older days get their weekday and date, and the year is added only when it differs from that
    // of `now`, as in the 2024 case.
    for (const Case &c : {Case {QDateTime(QDate(2026, 12, 14), QTime(0, 0)), "Hôm nay"},
                          Case {QDateTime(QDate(2026, 12, 13), QTime(23, 59, 59)), "Hôm qua"},
                          Case {QDateTime(QDate(2026, 12, 12), QTime(9, 0)), "Thứ Bảy, 12/12"},
                          Case {QDateTime(QDate(2026, 12, 7), QTime(9, 0)), "Thứ Hai, 07/12"},
                          Case {QDateTime(QDate(2026, 12, 6), QTime(9, 0)), "Chủ Nhật, 06/12"},
                          Case {QDateTime(QDate(2024, 12, 27), QTime(9, 0)), "Thứ Sáu, 27/12/2024"}}) {
        EXPECT_EQ(dayLabel(c.t, now), c.label) << c.t.toString().toStdString();
    }
    EXPECT_EQ(fullTime(QDateTime(QDate(2026, 12, 13), QTime(9, 5)), now), "Hôm qua lúc 09:05");
    EXPECT_EQ(clockText(QDateTime(QDate(2026, 1, 1), QTime(0, 7))), "00:07");
}

// A run is a group of neighbouring messages drawn together. Each case differs from a joinable pair
// in one respect, so a failure points at a single rule.
TEST(ChatLogic, Runs)
{
    const qint64 t = at(2026, 12, 14, 9, 0);
    struct Case {
        const char *what;
        ChatItem a, b;
        bool joined;
    };
    ChatItem recalled = item(t + 1000);
    recalled.recalled = true;
    ChatItem byAn = item(t + 1000), byBinh = item(t + 2000);
    byAn.author = "an";
    byBinh.author = "binh";
    // The message status is pending, but the item carries a file. It still joins a delivered
    // message one second later, whereas a pending text would not.
    ChatItem fileItem = item(t + 1000, true, MessageStatus::pending);
    fileItem.file = FileInfo {"a.pdf", 3, {}, {}, FileState::offered, 0};
    // The gap limit includes 300 s and excludes 301 s. Midnight splits a run even though the two
    // messages are only two seconds apart. Sent and delivered count as the same here; pending
    // joins only pending.
    for (const Case &c : {
             Case {"300 s apart", item(t), item(t + 300'000), true},
             Case {"301 s apart", item(t), item(t + 301'000), false},
             Case {"midnight", item(at(2026, 12, 13, 23, 59, 59)), item(at(2026, 12, 14, 0, 0, 1)), false},
             Case {"other direction", item(t), item(t + 1000, true), false},
             Case {"recalled next to plain", item(t), recalled, false},
             Case {"two authors", byAn, byBinh, false},
             Case {"system", item(t), systemItem(t + 1000, "Bình đã vào nhóm"), false},
             Case {"pending next to delivered", item(t, true, MessageStatus::pending), item(t + 1000, true), false},
             Case {"two pending", item(t, true, MessageStatus::pending), item(t + 1000, true, MessageStatus::pending), true},
             Case {"sent next to delivered", item(t, true, MessageStatus::sent), item(t + 1000, true), true},
             Case {"a pending file is settled", fileItem, item(t + 2000, true), true},
         }) {
        EXPECT_EQ(sameRun(c.a, c.b), c.joined) << c.what;
    }
}

TEST(ChatLogic, RowsWindowDaysNoticesAndRuns)
{
    QList<ChatItem> items;
    // Two minutes before midnight, so the first two messages fall on one day and the later ones on
    // the next.
    const qint64 t = at(2026, 12, 13, 23, 58);
    items << item(t) << item(t + 60'000)                     // one run
          << systemItem(t + 90'000, "recall:abc")            // hidden marker: no row
          << item(at(2026, 12, 14, 0, 0, 5))                 // new day
          << systemItem(at(2026, 12, 14, 0, 1), "")          // empty notice: no row
          << systemItem(at(2026, 12, 14, 0, 2), "An đã đổi tên nhóm")
          << item(at(2026, 12, 14, 0, 3), true);
    const MessageLayout l = layoutMessages(items, 300);
    EXPECT_EQ(l.hidden, 0);
    std::vector<std::tuple<MessageRow::Kind, int, bool, bool>> got;
    // Each row is reduced to its kind, the index of its item, and whether it starts or ends a run.
    // Indexes refer to the full list, so skipped items leave gaps: 3 is followed by 5 and 6.
    for (const MessageRow &r : l.rows) got.emplace_back(r.kind, r.item, r.first, r.last);
    using R = MessageRow;
    // A day row carries the index of the item that opened the day. Item 3 is both first and last
    // of its run, because the notice at 5 stands between it and item 6.
    const std::vector<std::tuple<MessageRow::Kind, int, bool, bool>> want {
        {R::day, 0, false, false},    {R::message, 0, true, false}, {R::message, 1, false, true},
        {R::day, 3, false, false},    {R::message, 3, true, true},  {R::notice, 5, false, false},
        {R::message, 6, true, true}};
    EXPECT_EQ(got, want);

    // A skipped system item can still open a new day.
    QList<ChatItem> dayByMarker {item(t), systemItem(at(2026, 12, 14, 8, 0), "recall:x")};
    // The marker draws no row of its own, so the day row it opened ends up last.
    EXPECT_EQ(layoutMessages(dayByMarker, 300).rows.back().kind, MessageRow::day);

    QList<ChatItem> many;
    // 301 messages one second apart against a window of 300: the oldest one is hidden and counted.
    for (int i = 0; i < 301; ++i) many << item(t + i * 1000);
    const MessageLayout w = layoutMessages(many, 300);
    EXPECT_EQ(w.hidden, 1);
    EXPECT_EQ(w.rows.front().item, 1); // the oldest shown item opens the day
    // Item 1 would join item 0, but that one is outside the window, so item 1 has to start a run
    // itself. Otherwise the top message would be drawn as the middle of a group.
    EXPECT_TRUE(w.rows[1].first);
    EXPECT_EQ(layoutMessages(many, 600).hidden, 0);
}

TEST(ChatLogic, InitialsAndColours)
{
    struct Case {
        QString name, want;
    };
    for (const Case &c : {Case {"Nguyễn Văn An", "NA"}, Case {"lan", "L"}, Case {"   ", "?"}, Case {"", "?"},
                          Case {"  lan \t  anh  ", "LA"}, Case {"ấn", "Ấ"},
                          Case {QString::fromUtf8("a\u0301nh"), QString::fromUtf8("A\u0301")},
                          Case {"👩‍💻 Hà", "👩‍💻H"}, Case {"vm (a)", "VA"}, Case {"An - (KT)", "AK"}, Case {"(…)", "?"}}) {
        EXPECT_EQ(initials(c.name), c.want) << c.name.toStdString();
    }
    // The hash runs over UTF-16 units with 31 as the multiplier, so these ids are fixed forever.
    EXPECT_EQ(colorForId(""), QColor(0xFF0E7C7B));
    struct Id {
        QString id;
        QRgb colour;
    };
    for (const Id &c : {Id {"a", 0xFF3B5BDB}, Id {"553c0c2bcc6c85d76c0c3ca400e0f55357137630", 0xFFE8590C},
                        Id {"g_7f3a", 0xFF2B8A3E}})
        EXPECT_EQ(colorForId(c.id), QColor::fromRgba(c.colour)) << c.id.toStdString();
}

} // namespace

#include "ui/screens.h"

namespace {

TEST(ChatLogic, ComposerRefusesWhatAReceiverWouldDrop)
{
    EXPECT_EQ(Composer::sendProblem(QString(8192, 'a')), "");
    EXPECT_EQ(Composer::sendProblem("  " + QString(8192, 'a') + "\n"), ""); // trimmed first
    EXPECT_TRUE(Composer::sendProblem(QString(8193, 'a')).startsWith("Tin nhắn quá dài: tối đa 8192 ký tự, hiện có 8193"));
}

} // namespace

#include "node_fixture.h"

namespace {

TEST(ChatLogic, SearchCacheAndTitleFilter)
{
    // Counts how often the real search runs, which is the only way to tell a cached answer from a
    // fresh one with the same content.
    int searches = 0;
    SearchCache cache;
    auto search = [&](const QString &q) {
        ++searches;
        SearchHit h;
        h.conversationId = q;
        return QList<SearchHit> {h};
    };
    EXPECT_TRUE(cache.hits(" a ", 1, search).isEmpty()); // one letter: no search at all
    EXPECT_EQ(searches, 0);
    EXPECT_EQ(cache.hits("họp", 1, search).size(), 1);
    EXPECT_EQ(cache.hits(" họp ", 1, search).size(), 1); // same trimmed query and messages: cached
    EXPECT_EQ(searches, 1);
    // The second argument stands for the state of the stored messages. A new value makes the
    // cached hits stale even though the query is the same.
    cache.hits("họp", 2, search); // a stored message changed
    EXPECT_EQ(searches, 2);
    // Query and number are unchanged for the next call, so only the clearing can cause the third
    // search.
    cache.clear();
    cache.hits("họp", 2, search);
    EXPECT_EQ(searches, 3);

    struct Case {
        QString title, search;
        bool match;
    };
    // Titles match on a part of the text, ignoring case, accents and outer spaces: " VĂN a" is
    // found across the last two words. "Đ" needs its own handling, because Unicode does not
    // decompose it into D and a mark. An empty search matches everything.
    for (const Case &c : {Case {"Nguyễn Văn An", "", true}, Case {"Nguyễn Văn An", "nguyen", true},
                          Case {"Nguyễn Văn An", " VĂN a", true}, Case {"Đức", "duc", true}, Case {"Bình", "an", false}})
        EXPECT_EQ(titleMatches(c.title, c.search), c.match) << c.title.toStdString() << " / " << c.search.toStdString();
}

// A recalled text must leave the hits as soon as the node changes, not when the count does.
TEST(ChatLogic, RecalledTextLeavesTheSearchHits)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->port; }, 5000));
    Screens screens(b.node.get());
    HomeState &model = screens.home();
    const ChatItem sent = test::run(a.node->sendText(b.id(), "họp lúc ba giờ"));
    ASSERT_TRUE(test::waitFor([&] { return b.node->messages(a.id()).size() == 1; }, 5000));
    model.setSearchText("hop luc");
    EXPECT_EQ(model.hitCount(), 1);
    test::run(a.node->recall(b.id(), sent.id));
    EXPECT_TRUE(test::waitFor([&] { return model.hitCount() == 0; }, 5000));
    model.setSearchText("Bình");
    EXPECT_EQ(model.matchingCount(), 0); // b's list holds An, not Bình
    model.setSearchText("an");
    EXPECT_EQ(model.matchingCount(), 1);
}

} // namespace

namespace {

// An address needs exactly one colon, a host before it and a port from 1 to 65535; spaces around
// either part are dropped. Port 0, port 65536, letters and a missing host give no result at all.
TEST(HomeLogic, ConnectAddressesAndMachineNames)
{
    struct Case {
        QString text;
        std::optional<std::pair<QString, int>> want;
    };
    for (const Case &c : {Case {"192.168.1.20:52000", std::pair<QString, int> {"192.168.1.20", 52000}},
                          Case {" may-an.local : 1 ", std::pair<QString, int> {"may-an.local", 1}},
                          Case {"192.168.1.20", std::nullopt}, Case {"a:b:c", std::nullopt},
                          Case {"192.168.1.20:abc", std::nullopt}, Case {":52000", std::nullopt},
                          Case {"192.168.1.20:0", std::nullopt}, Case {"192.168.1.20:65536", std::nullopt},
                          Case {"192.168.1.20:65535", std::pair<QString, int> {"192.168.1.20", 65535}}}) {
        const auto got = parseHostPort(c.text);
        // Must be an ASSERT: after it, a parsed address guarantees that `want` also holds a value
        // to compare with.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text.toStdString();
        if (got) {
            EXPECT_EQ(got->host, c.want->first);
            EXPECT_EQ(got->port, c.want->second);
        }
    }
    struct Name {
        QString display, host;
        bool machine;
    };
    // The host name may be followed by more text, but not by a further letter or digit:
    // "Lan-MacBook (work)" counts and "Lan-MacBook2" does not. A ".local" ending on the host is
    // ignored, and an empty host matches nothing.
    for (const Name &c : {Name {"Lan-MacBook (work)", "Lan-MacBook", true}, Name {" Lan-MacBook ", "Lan-MacBook.local", true},
                          Name {"Lan-MacBook2", "Lan-MacBook", false}, Name {"Nguyễn Lan", "Lan-MacBook", false},
                          Name {"x", "", false}})
        EXPECT_EQ(namedAfterMachine(c.display, c.host), c.machine) << c.display.toStdString();

    // The export's name keeps the person's letters; only what a file system refuses goes.
    struct Export {
        QString title, file;
    };
    // Refused characters are removed and not replaced, so "../../etc/x" shrinks to "....etcx". A
    // tab becomes a space and outer spaces go. When nothing is left, as with "///", the dash is
    // dropped too.
    for (const Export &c : std::vector<Export> {
             {"Trần Văn Bình", "Palvero - Trần Văn Bình.txt"},
             {"Hùng Lê", "Palvero - Hùng Lê.txt"},
             {QString("Tra") + QChar(0x0302) + QChar(0x0300) + "n", "Palvero - Trần.txt"}, // decomposed letters, composed
             {"Nhóm ../../etc/x", "Palvero - Nhóm ....etcx.txt"},                          // no path pieces survive
             {"Kế toán: Q1 <2025>?", "Palvero - Kế toán Q1 2025.txt"},
             {"  Phòng\tIT  ", "Palvero - Phòng IT.txt"},
             {"///", "Palvero.txt"},
         })
        EXPECT_EQ(exportFileName(c.title), c.file) << c.title.toStdString();
}

TEST(HomeLogic, ContactsOrderAndStatus)
{
    std::vector<ContactOrder> people {{"An", false}, {"Bảo", false}, {"Bình", true}, {"an", false}};
    // The sort must be stable. "An" and "an" compare equal, so a plain sort could return them in
    // either order and the checks below would fail at random. The flag on Bình outranks the
    // alphabet.
    std::stable_sort(people.begin(), people.end(), contactBefore);
    EXPECT_EQ(people[0].name, "Bình");
    EXPECT_EQ(people[1].name, "An"); // "an" and "An" compare equal: kept in their order
    EXPECT_EQ(people[2].name, "an");
    EXPECT_EQ(people[3].name, "Bảo");

    const QDateTime now(QDate(2026, 12, 14), QTime(12, 0));
    struct Case {
        ContactStatus s;
        QString want;
    };
    const qint64 seen = QDateTime(QDate(2026, 12, 10), QTime(8, 30)).toMSecsSinceEpoch();
    // A live connection is described first, then being online, and only then the last meeting.
    // Within the first two, a flag decides whether the Internet is mentioned. Without a last time,
    // the contact counts as never met.
    for (const Case &c : {Case {{true, true, true, false, {}}, "Kết nối qua Internet"},
                          Case {{true, false, true, false, {}}, "Đang kết nối trực tiếp"},
                          Case {{false, false, true, true, {}}, "Trực tuyến qua Internet"},
                          Case {{false, false, true, false, {}}, "Đang trực tuyến"},
                          Case {{false, false, false, false, {}}, "Chưa gặp lần nào"},
                          Case {{false, false, false, false, seen}, "Gặp lần cuối 10/12 08:30"}})
        EXPECT_EQ(contactStatusLine(c.s, now), c.want);
}

} // namespace

namespace {

TEST(ChatLogic, ConversationSubtitles)
{
    const qint64 t = QDateTime::currentMSecsSinceEpoch();
    ChatItem own = item(t, true);
    own.text = "Gửi rồi\nnhé";
    ChatItem in = item(t);
    in.text = "chào";
    ChatItem recalled = item(t, true);
    recalled.recalled = true;
    ChatItem notice = systemItem(t, "An đã vào nhóm");
    ChatItem file = item(t);
    file.file = FileInfo {"bao-cao.pdf", 10, {}, {}, FileState::offered, 0};
    ChatItem groupIn = item(t);
    // The author is an id. The name shown in the subtitle comes from the context, which is why
    // that case expects "Bình" and not "a1".
    groupIn.author = "a1";
    struct Case {
        const char *what;
        std::optional<ChatItem> last;
        SubtitleContext context;
        QString want;
    };
    // With no last message the context decides: a member count for a group, otherwise online or
    // offline. A recalled message and a notice stand alone, without "Bạn:" or an author, even when
    // the recalled one was the user's own.
    for (const Case &c : {
             Case {"nothing yet, online", std::nullopt, {false, 0, true, {}}, "Đang trực tuyến"},
             Case {"nothing yet, offline", std::nullopt, {false, 0, false, {}}, "Ngoại tuyến"},
             Case {"nothing yet, group", std::nullopt, {true, 4, false, {}}, "4 thành viên"},
             Case {"own text, line break flattened", own, {}, "Bạn: Gửi rồi nhé"},
             Case {"incoming direct", in, {}, "chào"},
             Case {"recalled", recalled, {}, "Tin nhắn đã được thu hồi"},
             Case {"notice", notice, {true, 3, false, {}}, "An đã vào nhóm"},
             Case {"file", file, {}, "📎 bao-cao.pdf"},
             Case {"group author", groupIn, {true, 3, false, QString("Bình")}, "Bình: x"},
         })
        EXPECT_EQ(conversationSubtitle(c.last, c.context), c.want) << c.what;
}

} // namespace

namespace {

TEST(FileCards, SizesAndBadges)
{
    struct Size {
        qint64 bytes;
        const char *text;
    };
    // Units step by 1024, and one decimal is shown only below 10: 1536 / 1024 is "1,5 KB", while
    // 10240 gives "10 KB". 10188 / 1024 is about 9.949, just under the next tenth. TB is the
    // largest unit, so 5 × 2^50 bytes read as 5120 TB.
    for (const Size &c : std::vector<Size> {{0, "0 B"}, {1023, "1023 B"}, {1024, "1,0 KB"}, {1536, "1,5 KB"}, {10240, "10 KB"},
                                            {10188, "9,9 KB"}, {1048576 * 300LL, "300 MB"}, {5LL << 50, "5120 TB"}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(formatSize(c.bytes), QString::fromUtf8(c.text));
    }
    struct Badge {
        const char *name, *badge;
    };
    // The badge is the part after the last dot, in upper case and cut to four letters. A name with
    // no dot, with nothing after it, or with only a leading dot falls back to "FILE".
    for (const Badge &c : std::vector<Badge> {{"report.final.xlsx", "XLSX"}, {"archive.tar.gz", "GZ"}, {"photograph.jpeg", "JPEG"},
                                              {"notes.", "FILE"}, {".profile", "FILE"}, {"Makefile", "FILE"}, {"a.markdown", "MARK"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fileBadge(c.name), QString::fromUtf8(c.badge));
    }
}

TEST(FileCards, StatesTextsAndButtons)
{
    using Tone = FileCard::Tone;
    // One row is a direction, a chat kind and a file state, with the card expected for them. Most
    // rows leave out the canceller, which then defaults to none.
    struct Case {
        bool out, group;
        FileState state;
        const char *status;
        Tone tone;
        const char *buttons; // labels joined by "|"
        Canceller by = Canceller::none;
    };
    const std::vector<Case> cases {
        {false, false, FileState::offered, "Đang chờ bạn nhận", Tone::accent, "Từ chối|Nhận file"},
        {false, true, FileState::offered, "Chưa tải về", Tone::accent, "Tải về"},
        {true, false, FileState::offered, "Chờ người nhận đồng ý", Tone::muted, "Hủy"},
        {true, true, FileState::offered, "Chờ người nhận đồng ý", Tone::muted, ""},
        {true, false, FileState::pending, "Chờ kết nối để gửi", Tone::muted, ""},
        {false, false, FileState::transferring, "", Tone::muted, "Hủy"},
        {true, true, FileState::transferring, "", Tone::muted, "Hủy"},
        {false, false, FileState::done, "Đã lưu vào máy", Tone::muted, "Mở thư mục|Mở"},
        {true, false, FileState::done, "Đã gửi", Tone::muted, ""},
        {true, true, FileState::done, "Đã chia sẻ với nhóm", Tone::muted, ""},
        {false, false, FileState::declined, "Đã từ chối", Tone::muted, ""},
        {true, false, FileState::declined, "Người nhận đã từ chối", Tone::muted, ""},
        {false, false, FileState::failed, "Bị ngắt giữa đường, nhận tiếp được", Tone::danger, "Nhận tiếp"},
        {false, true, FileState::failed, "Chưa tải được, người gửi đang ngoại tuyến", Tone::danger, "Thử lại"},
        {true, false, FileState::failed, "Truyền không thành công", Tone::danger, "Gửi lại"},
        // A cancel reads as one, says by whom, and offers only what can work: the receiver's own
        // cancel dropped its partial data, and after the sender's only the sender can send again.
        {true, false, FileState::failed, "Bạn đã hủy", Tone::muted, "Gửi lại", Canceller::me},
        {true, false, FileState::failed, "Người nhận đã hủy", Tone::muted, "Gửi lại", Canceller::peer},
        {false, false, FileState::failed, "Bạn đã hủy", Tone::muted, "Nhận lại", Canceller::me},
        {false, false, FileState::failed, "Người gửi đã hủy", Tone::muted, "", Canceller::peer},
        {false, true, FileState::failed, "Bạn đã hủy", Tone::muted, "Tải về", Canceller::me},
        // A mark left from an earlier attempt means nothing once the file moves on.
        {false, false, FileState::offered, "Đang chờ bạn nhận", Tone::accent, "Từ chối|Nhận file", Canceller::peer},
    };
    for (const Case &c : cases) {
        // Names the failing row by its direction, chat kind and state, since all rows share the
        // checks below.
        SCOPED_TRACE(QString("%1 %2 %3").arg(c.out).arg(c.group).arg(fileStateName(c.state)).toStdString());
        ChatItem i;
        i.out = c.out;
        FileInfo f;
        f.name = "a.pdf";
        f.size = 2048;
        // 512 of 2048 bytes is the 0.25 and the "512 B / 2,0 KB" expected further down. Every row
        // carries these numbers, but they are checked only while transferring.
        f.transferred = 512;
        f.state = c.state;
        f.cancelledBy = c.by;
        // Sent files get a path here as well, so their empty button lists show that opening is
        // offered for received files only.
        if (c.state == FileState::done) f.path = "/tmp/a.pdf";
        i.file = f;
        const FileCard card = fileCard(i, c.group);
        EXPECT_EQ(card.status, QString::fromUtf8(c.status));
        EXPECT_EQ(card.tone, c.tone);
        // Joining the labels checks their number and order in one comparison; an empty string
        // means no buttons.
        QStringList labels;
        for (const auto &b : card.buttons) labels << b.label;
        EXPECT_EQ(labels.join('|'), QString::fromUtf8(c.buttons));
        if (c.state == FileState::transferring) {
            EXPECT_DOUBLE_EQ(card.progress, 0.25);
            EXPECT_EQ(card.progressText, "512 B / 2,0 KB");
        }
    }
    // A received file without a path offers nothing to open; a file of 0 bytes moves without a value.
    ChatItem i;
    FileInfo f;
    f.name = "x";
    f.state = FileState::transferring;
    i.file = f;
    // With no size there is no fraction to compute, and 0 would look like a transfer that has not
    // moved. A negative value marks the progress as unknown.
    EXPECT_LT(fileCard(i, false).progress, 0);
    i.file->state = FileState::done;
    EXPECT_TRUE(fileCard(i, false).buttons.empty());
}

// Three things must hold together: the name has a picture ending in either case, the transfer is
// done, and the file exists. Existence is asked through the function passed in, so no real file is
// needed.
TEST(FileCards, PicturesShowOnlyWhenTheyAreHere)
{
    ChatItem i;
    FileInfo f;
    f.name = "ảnh.PNG";
    f.state = FileState::done;
    f.path = "/x/ảnh.png";
    i.file = f;
    EXPECT_TRUE(showsAsPicture(i, [](const QString &) { return true; }));
    EXPECT_FALSE(showsAsPicture(i, [](const QString &) { return false; })); // moved or deleted: the card
    i.file->state = FileState::transferring;
    EXPECT_FALSE(showsAsPicture(i, [](const QString &) { return true; }));
    i.file->state = FileState::done;
    // The path still ends in .png, so this shows that the name decides and not the path.
    i.file->name = "a.pdf";
    EXPECT_FALSE(showsAsPicture(i, [](const QString &) { return true; }));
}

// Groups stand in the order their month first appears, and are not sorted. The entries are indexes
// into the input.
TEST(MediaLibrary, MonthsGroupInOrderWithTheYearWhenNotThisOne)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0));
    const auto ms = [](int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(9, 0)).toMSecsSinceEpoch(); };
    // The two December 2025 items are at 2 and 4 with a January one between them, yet they share a
    // group. Comparing only neighbours would produce a second December.
    const auto groups = groupByMonth({ms(2026, 3, 9), ms(2026, 3, 1), ms(2025, 12, 31), ms(2026, 1, 5), ms(2025, 12, 1)}, now);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].label, "Tháng 3");
    EXPECT_EQ(groups[0].entries, (std::vector<int> {0, 1}));
    EXPECT_EQ(groups[1].label, "Tháng 12/2025");
    EXPECT_EQ(groups[1].entries, (std::vector<int> {2, 4}));
    EXPECT_EQ(groups[2].label, "Tháng 1");
}

} // namespace
