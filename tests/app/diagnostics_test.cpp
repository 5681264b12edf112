// The diagnostics summary line by line, and what it reads from a running node.
#include "app/diagnostics.h"
#include "base/app_log.h"
#include "node_fixture.h"

using namespace palvero;

namespace {

// A filled-in baseline. The addresses, bridge fields, log file and log lines stay at their
// defaults, so the unedited cases below check how the summary words the absent ones.
DiagnosticsFacts sample()
{
    DiagnosticsFacts f;
    f.version = "0.14.2";
    f.system = "linux Debian GNU/Linux 12 (bookworm)";
    f.name = "Lan";
    f.id = "0123456789abcdef0123456789abcdef01234567";
    f.fingerprint = "0123-4567-89AB";
    f.port = 45123;
    f.known = 5;
    f.online = 3;
    f.connected = 2;
    f.groups = 4;
    f.downloads = "/home/lan/Downloads/Palvero";
    return f;
}

// Each case edits a fresh sample and compares one line by its index, so a line added in the middle
// of the summary shifts the `line` of the cases after it.
TEST(Diagnostics, SummaryLines)
{
    struct Case {
        const char *label;
        std::function<void(DiagnosticsFacts &)> edit;
        int line;
        QString text;
    };
    const std::vector<Case> cases {
        {"version and system", [](DiagnosticsFacts &) {}, 0, "Palvero 0.14.2 (linux Debian GNU/Linux 12 (bookworm))"},
        {"name", [](DiagnosticsFacts &) {}, 1, "Tên: Lan"},
        {"id", [](DiagnosticsFacts &) {}, 2, "Mã định danh: 0123-4567-89AB (0123456789abcdef0123456789abcdef01234567)"},
        {"port", [](DiagnosticsFacts &) {}, 3, "Cổng chat: 45123"},
        {"addresses not loaded yet", [](DiagnosticsFacts &) {}, 4, "Card mạng: "},
        {"addresses", [](DiagnosticsFacts &f) { f.addresses = {"eth0: 10.0.0.5", "wlan0: 192.168.1.7"}; }, 4,
         "Card mạng: eth0: 10.0.0.5, wlan0: 192.168.1.7"},
        {"peers", [](DiagnosticsFacts &) {}, 5, "Số người biết: 5, đang trực tuyến: 3, đang kết nối: 2"},
        {"groups", [](DiagnosticsFacts &) {}, 6, "Nhóm: 4"},
        {"no bridge", [](DiagnosticsFacts &) {}, 7, "Máy trung chuyển: không dùng"},
        {"no bridge but an error left", [](DiagnosticsFacts &f) { f.bridgeError = "hết thời gian"; }, 7,
         "Máy trung chuyển: không dùng · hết thời gian"},
        {"bridge", [](DiagnosticsFacts &f) {
             f.bridgeConfigured = true;
             f.bridgeWhere = "cau.congty.vn:45900";
             f.bridgeState = "online";
         }, 7, "Máy trung chuyển: cau.congty.vn:45900 · online"},
        {"downloads", [](DiagnosticsFacts &) {}, 8, "Thư mục nhận file: /home/lan/Downloads/Palvero"},
        {"no log file", [](DiagnosticsFacts &) {}, 9, "Nhật ký: chưa ghi"},
        {"log file", [](DiagnosticsFacts &f) { f.logFile = "/home/lan/.local/share/Palvero/logs/palvero.log"; }, 9,
         "Nhật ký: /home/lan/.local/share/Palvero/logs/palvero.log"},
        {"blank line", [](DiagnosticsFacts &) {}, 10, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        DiagnosticsFacts f = sample();
        c.edit(f);
        // value() gives an empty string past the end, so where text is expected a summary that is
        // too short fails the comparison instead of reading out of range.
        EXPECT_EQ(diagnosticsSummary(f).split('\n').value(c.line), c.text);
    }
    // The log follows, newest first, at most 60 lines.
    DiagnosticsFacts few = sample();
    few.log = {"một", "hai", "ba"};
    EXPECT_EQ(diagnosticsSummary(few).split('\n').mid(11), (QStringList {"ba", "hai", "một"}));
    DiagnosticsFacts many = sample();
    // 100 lines, 0 to 99: keeping the newest 60 and reversing them puts 99 first and 100 - 60 = 40
    // last.
    for (int i = 0; i < 100; ++i) many.log << QString("dòng %1").arg(i);
    const QStringList tail = diagnosticsSummary(many).split('\n').mid(11);
    ASSERT_EQ(tail.size(), 60);
    EXPECT_EQ(tail.first(), "dòng 99");
    EXPECT_EQ(tail.last(), "dòng 40");
}

// The facts come from a live node that has met one peer, sent it a text and made a group, so the
// counts of known, online and connected peers and of groups are each 1.
TEST(Diagnostics, ReadsTheRunningNodeWithoutMessageContent)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port);
    // Discovery has to finish first. The peer is looked up again on each poll and tested for null,
    // and the wait goes on until its port is nonzero.
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->port; }, 10000));
    // The digits in this text are what the last check looks for in the summary.
    test::run(a.node->sendText(b.id(), "mật khẩu wifi là 12345678"));
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id())->connected(); }));
    a.node->createGroup("Phòng", {b.id()});
    const QString summary = diagnosticsSummary(collectDiagnostics(*a.node, {"eth0: 10.0.0.5"}));
    const QStringList lines = summary.split('\n');
    EXPECT_TRUE(lines[0].startsWith("Palvero " PALVERO_VERSION " (linux "));
    EXPECT_EQ(lines[3], QString("Cổng chat: %1").arg(a.node->port()));
    EXPECT_EQ(lines[5], "Số người biết: 1, đang trực tuyến: 1, đang kết nối: 1");
    EXPECT_EQ(lines[6], "Nhóm: 1");
    EXPECT_FALSE(summary.contains("12345678"));
}

} // namespace
