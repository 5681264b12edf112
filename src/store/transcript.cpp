/*
 * Turns chat items into a plain-text transcript: a short header, a heading wherever the local day
 * changes, then an entry for each item that is not a hidden marker. buildTranscript drives it, and
 * the small formatters above it supply day names, clock times, dates and sizes. Nothing is sorted
 * or kept between calls, so the caller passes the items in time order.
 */
#include "store/transcript.h"

#include <cmath>

namespace palvero {

namespace {
QString two(int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); }
QString dateText(const QDate &d) { return two(d.day()) + QLatin1Char('/') + two(d.month()) + QLatin1Char('/') + QString::number(d.year()); }
} // namespace

QString weekdayName(const QDate &day)
{
    static const char *const names[] = {"Thứ Hai", "Thứ Ba", "Thứ Tư", "Thứ Năm", "Thứ Sáu", "Thứ Bảy", "Chủ Nhật"};
    // Qt numbers the days 1 (Monday) to 7 (Sunday), hence the minus one. The day must be valid: a
    // null date gives 0, which falls outside the table.
    return QString::fromUtf8(names[day.dayOfWeek() - 1]);
}

QString hourMinute(const QTime &t) { return two(t.hour()) + QLatin1Char(':') + two(t.minute()); }

QString formatSize(qint64 bytes)
{
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    static const char *const units[] = {"KB", "MB", "GB"};
    double value = double(bytes);
    // Sizes below 1024 have already returned, so the loop runs at least once and leaves unit
    // between 0 and 2. 1536 bytes give 1.5 and unit 0, written "1,5 KB".
    int unit = -1;
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    QString number = value < 10 ? QString::number(std::round(value * 10) / 10, 'f', 1) : QString::number(std::llround(value));
    number.replace(QLatin1Char('.'), QLatin1Char(','));
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString buildTranscript(const std::function<QString(const ChatItem &)> &senderName, const QList<ChatItem> &items,
                        const QString &title, const QDateTime &exportedAt)
{
    int count = 0;
    for (const ChatItem &item : items) count += isHiddenMarker(item) ? 0 : 1;
    const QDateTime at = exportedAt.toLocalTime();
    QString out = title + QLatin1Char('\n');
    out += QStringLiteral("Xuất lúc ") + hourMinute(at.time()) + QStringLiteral(" ngày ") + dateText(at.date()) +
           QStringLiteral(" từ Palvero\n");
    out += QStringLiteral("Số tin: ") + QString::number(count) + QLatin1Char('\n');
    out += QLatin1Char('\n');
    std::optional<QDate> lastDay;
    for (const ChatItem &item : items) {
        // Skipped before the day check, so a day with nothing but hidden markers gets no heading.
        if (isHiddenMarker(item)) continue;
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(item.ts).toLocalTime();
        if (lastDay != t.date()) {
            lastDay = t.date();
            out += QStringLiteral("\n--- ") + weekdayName(t.date()) + QStringLiteral(", ") +
                   dateText(t.date()) + QStringLiteral(" ---\n");
        }
        const QString clock = hourMinute(t.time());
        // The order of the cases matters: a recalled item is caught before its file name or text
        // could be written out.
        if (item.system) {
            out += clock + QStringLiteral("  * ") + item.text.value_or(QString());
        } else if (item.recalled) {
            out += clock + QStringLiteral("  ") + senderName(item) + QStringLiteral(": (đã thu hồi)");
        } else if (item.file) {
            out += clock + QStringLiteral("  ") + senderName(item) + QStringLiteral(" gửi file: ") + item.file->name +
                   QStringLiteral(" (") + formatSize(item.file->size) + QLatin1Char(')');
        } else {
            QString text = item.text.value_or(QString());
            // Continuation lines are indented to sit under the text: 5 characters of clock plus 2
            // spaces make 7.
            text.replace(QLatin1Char('\n'), QLatin1Char('\n') + QString(clock.size() + 2, QLatin1Char(' ')));
            out += clock + QStringLiteral("  ") + senderName(item) + QStringLiteral(": ") + text;
        }
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace palvero
