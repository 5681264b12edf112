/*
 * Small decisions of the application shell, kept as functions that work only on their arguments
 * and hold no state. They size the first window, word the title, tray and notification texts,
 * explain a failed start, check a prompt's answer, format times and prepare avatar pictures. A
 * failed start takes two steps: adviceFor sorts the error text into a kind, and adviceText gives
 * the words for that kind.
 */
#include "ui/shell_logic.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace palvero::ui {

QSize clampWindowSize(QSize s)
{
    if (s.width() <= 0 || s.height() <= 0) return kDefaultWindow;
    // The minimum is applied last, so it wins even on a screen too small for it. A width of 1366
    // leaves 1326 after the margin, which is then held between the minimum and default widths.
    return {std::max(kMinimumWindow.width(), std::min(kDefaultWindow.width(), s.width() - 40)),
            std::max(kMinimumWindow.height(), std::min(kDefaultWindow.height(), s.height() - 80))};
}

QSize startupWindowSize(std::optional<QSize> physical, qreal ratio)
{
    if (!physical) return kDefaultWindow;
    // Written as a negation so that NaN is caught along with zero and negative ratios, before the
    // division.
    if (!(ratio > 0)) ratio = 1;
    // Physical pixels become logical ones first: 2560x1440 at ratio 2 is 1280x720, leaving at most
    // 1240x640 for the window.
    return clampWindowSize(QSize(int(physical->width() / ratio), int(physical->height() / ratio)));
}

QString badgeTitle(int total) { return total == 0 ? QStringLiteral("Palvero") : QStringLiteral("(%1) Palvero").arg(total); }

QString trayTooltip(int total)
{
    return total == 0 ? QStringLiteral("Palvero") : QStringLiteral("Palvero · %1 tin chưa đọc").arg(total);
}

// A file takes precedence over text. In a group the author goes before the content, as in "A: 📎
// a.pdf", and an unknown author simply leaves the prefix out; a one-to-one message carries the
// sender in the title instead.
NotificationText messageNotification(const ChatItem &item, const std::optional<QString> &contactName,
                                     const std::optional<QString> &groupName, const std::optional<QString> &authorName)
{
    NotificationText n;
    if (item.isGroup()) {
        n.title = groupName.value_or(QStringLiteral("Nhóm"));
        n.body = (authorName ? *authorName + QStringLiteral(": ") : QString())
            + (item.file ? QStringLiteral("📎 ") + item.file->name : item.text.value_or(QString()));
    } else {
        n.title = contactName.value_or(QStringLiteral("Tin nhắn mới"));
        n.body = item.file ? QStringLiteral("📎 Muốn gửi file ") + item.file->name : item.text.value_or(QString());
    }
    // The limit covers the author prefix and file label too; a longer body ends up as 200 UTF-16
    // units plus the ellipsis.
    if (n.body.size() > 200) n.body = n.body.left(200) + QStringLiteral("…");
    return n;
}

// Gives only the number of messages, with no sender or text from a stranger.
NotificationText strangersNotification(int count)
{
    return {QStringLiteral("Người lạ"), QStringLiteral("%1 tin nhắn từ người lạ").arg(count)};
}

// Looks for system error numbers as well as phrases, since the wording differs between systems.
// Text that matches neither list gets the general advice.
StartupAdvice adviceFor(const QString &errorText)
{
    const QString t = errorText.toLower();
    for (const char *p : {"errno = 10048", "errno = 48", "address already in use", "addressinuse"})
        if (t.contains(QLatin1String(p))) return StartupAdvice::portTaken;
    for (const char *p : {"errno = 28", "errno = 112", "no space left", "disk is full", "not enough space"})
        if (t.contains(QLatin1String(p))) return StartupAdvice::diskFull;
    return StartupAdvice::general;
}

QString adviceText(StartupAdvice advice)
{
    switch (advice) {
    case StartupAdvice::portTaken:
        return QStringLiteral(
            "Palvero đang chạy sẵn trên máy này. Hãy tìm biểu tượng Palvero ở khay hệ thống (góc dưới bên phải màn hình, "
            "có thể phải bấm mũi tên để hiện thêm), bấm vào đó để mở lại cửa sổ.\n\nNếu không thấy biểu tượng nào, hãy "
            "khởi động lại máy rồi mở Palvero.");
    case StartupAdvice::diskFull:
        return QStringLiteral(
            "Ổ đĩa đã đầy nên Palvero không ghi được dữ liệu. Hãy xóa bớt file không cần, dọn Thùng rác, rồi mở lại Palvero.");
    // Leaves the switch for the shared return below, so every path returns a text.
    case StartupAdvice::general:
        break;
    }
    return QStringLiteral(
        "Thường là do một trong hai việc sau:\n\n1. Palvero đã chạy sẵn ở khay hệ thống (góc dưới bên phải màn hình). "
        "Bấm vào biểu tượng ở đó thay vì mở thêm một bản nữa.\n2. Ổ đĩa đã đầy. Hãy xóa bớt file không cần rồi mở lại.\n\n"
        "Nếu vẫn không được, gửi phần \"Chi tiết kỹ thuật\" bên dưới cho người quản trị.");
}

QString promptError(const QString &text, const QString &confirmLabel)
{
    // An empty result means the answer is acceptable; one made only of spaces counts as nothing
    // typed.
    if (!text.trimmed().isEmpty()) return {};
    return QStringLiteral("Chưa nhập gì. Hãy gõ nội dung rồi bấm \"") + confirmLabel + QStringLiteral("\".");
}

QString formatTime(const QDateTime &t, const QDateTime &now)
{
    const QDateTime local = t.toLocalTime();
    const QString clock = local.toString(QStringLiteral("HH:mm"));
    // Both times are made local before their days are compared, because the day can differ by
    // zone: at UTC+7, 18:00 UTC is already 01:00 the next day. A message from 23:30 read at 00:10
    // therefore shows its date.
    if (local.date() == now.toLocalTime().date()) return clock;
    return local.toString(QStringLiteral("dd/MM ")) + clock;
}

std::optional<QByteArray> makeAvatarPng(const QByteArray &bytes)
{
    QImage image;
    if (!image.loadFromData(bytes)) return std::nullopt;
    // The largest centred square is cut out before scaling, so nothing is stretched: 800x600 gives
    // a 600x600 piece starting at (100, 0). Smaller pictures are enlarged to 256 as well.
    const int s = std::min(image.width(), image.height());
    const QImage square = image.copy((image.width() - s) / 2, (image.height() - s) / 2, s, s)
                              .scaled(256, 256, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!square.save(&buffer, "PNG") || out.isEmpty()) return std::nullopt;
    return out;
}

} // namespace palvero::ui
