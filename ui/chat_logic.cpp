#include "ui/chat_logic.h"

#include "store/media.h"
#include "store/transcript.h"
#include "ui/shell_logic.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace palvero::ui {

namespace {
QDateTime local(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime(); }
QString two(int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); }
} // namespace

// Counts calendar days rather than 24-hour spans: a message from 23:59 read at 00:01 is already
// one day old and gives "Hôm qua". A date after today makes the difference negative and falls
// through to the weekday form.
QString dayLabel(const QDateTime &t, const QDateTime &now)
{
    const QDate day = t.toLocalTime().date(), today = now.toLocalTime().date();
    const qint64 d = day.daysTo(today);
    if (d == 0) return QStringLiteral("Hôm nay");
    if (d == 1) return QStringLiteral("Hôm qua");
    QString label = weekdayName(day) + QStringLiteral(", ") + two(day.day()) +
                    QLatin1Char('/') + two(day.month());
    // The year is added only when it differs from the current one, so a label ends in "05/03" this
    // year and "05/03/2024" for an older one.
    if (day.year() != today.year()) label += QLatin1Char('/') + QString::number(day.year());
    return label;
}

QString clockText(const QDateTime &t) { return hourMinute(t.toLocalTime().time()); }

QString fullTime(const QDateTime &t, const QDateTime &now) { return dayLabel(t, now) + QStringLiteral(" lúc ") + clockText(t); }

bool isUnsettled(const ChatItem &item)
{
    // Incoming items and files count as settled whatever their status; only the user's own text
    // can be unsettled.
    return item.out && !item.file && (item.status == MessageStatus::pending || item.status == MessageStatus::failed);
}

namespace {
// Local days of times, with one conversion per day met: a conversion to local time asks the
// C library for the time zone, which reads the zone file's status each time.
class LocalDays {
public:
    QDate of(qint64 ms)
    {
        if (ms < _start || ms >= _end) {
            const QDate day = local(ms).date();
            _day = day;
            _start = QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch();
            _end = QDateTime(day.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
            if (ms < _start || ms >= _end) _start = _end = ms; // a day that does not start at midnight
        }
        return _day;
    }

private:
    QDate _day;
    qint64 _start = 0, _end = 0;
};

bool sameRunOn(const ChatItem &a, const ChatItem &b, LocalDays &days)
{
    if (a.system || b.system) return false;
    if (a.recalled != b.recalled || a.out != b.out) return false;
    if (a.author != b.author) return false;
    if (std::abs(b.ts - a.ts) > 300'000) return false;
    if (days.of(a.ts) != days.of(b.ts)) return false;
    const bool ua = isUnsettled(a), ub = isUnsettled(b);
    return (!ua && !ub) || (a.status == b.status);
}
} // namespace

bool sameRun(const ChatItem &a, const ChatItem &b)
{
    LocalDays days;
    return sameRunOn(a, b, days);
}

MessageLayout layoutMessages(const QList<ChatItem> &items, int window)
{
    MessageLayout out;
    const int n = int(items.size());
    out.hidden = std::max(0, n - std::max(0, window));
    const int start = out.hidden;
    out.rows.reserve(size_t(n - start) + 8);
    LocalDays days;
    for (int i = start; i < n; ++i) {
        const ChatItem &item = items[i];
        const ChatItem *prev = i > start ? &items[i - 1] : nullptr;
        const ChatItem *next = i + 1 < n ? &items[i + 1] : nullptr;
        if (!prev || days.of(prev->ts) != days.of(item.ts)) out.rows.push_back({MessageRow::day, i});
        if (item.system) {
            if (item.text.value_or(QString()).isEmpty() || isHiddenMarker(item)) continue;
            out.rows.push_back({MessageRow::notice, i});
            continue;
        }
        out.rows.push_back({MessageRow::message, i, !prev || !sameRunOn(*prev, item, days), !next || !sameRunOn(item, *next, days)});
    }
    return out;
}

QString initials(const QString &name)
{
    // Brackets and dashes around a word ("vm (a)", "An - KT") are not part of anyone's initials.
    QStringList pieces;
    for (QString piece : name.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        qsizetype start = 0;
        while (start < piece.size() && piece[start].isPunct()) ++start;
        if (start < piece.size()) pieces << piece.mid(start);
    }
    if (pieces.isEmpty()) return QStringLiteral("?");
    auto firstCharacter = [](const QString &s) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
        const qsizetype end = finder.toNextBoundary();
        return s.left(end > 0 ? end : s.size()).toUpper();
    };
    if (pieces.size() == 1) return firstCharacter(pieces.first());
    return firstCharacter(pieces.first()) + firstCharacter(pieces.last());
}

// The same id gives the same colour in every session because the hash depends on its characters
// alone. For "ab" it is 97 * 31 + 98 = 3105, and 3105 % 8 = 1 picks the second entry. Changing the
// palette's order or length recolours existing ids, and the modulus must match its length.
QColor colorForId(const QString &id)
{
    static const QRgb palette[] = {0xFF0E7C7B, 0xFF3B5BDB, 0xFFC2255C, 0xFFE8590C,
                                   0xFF5F3DC4, 0xFF2B8A3E, 0xFF1971C2, 0xFFA61E4D};
    quint32 h = 0;
    for (const QChar c : id) h = (h * 31 + c.unicode()) & 0x7FFFFFFF;
    return QColor::fromRgba(palette[h % 8]);
}

QString conversationSubtitle(const std::optional<ChatItem> &last, const SubtitleContext &c)
{
    QString text;
    if (!last) {
        if (c.isGroup) return QString::number(c.memberCount) + QStringLiteral(" thành viên");
        return c.online ? QStringLiteral("Đang trực tuyến") : QStringLiteral("Ngoại tuyến");
    }
    // Tested before anything else, so neither the text nor the file name of a recalled message
    // reaches the preview.
    if (last->recalled) {
        text = QStringLiteral("Tin nhắn đã được thu hồi");
    } else if (last->system) {
        text = last->text.value_or(QString());
    } else {
        QString prefix;
        if (last->out)
            prefix = QStringLiteral("Bạn: ");
        else if (c.isGroup && last->author)
            prefix = c.authorName.value_or(*last->author) + QStringLiteral(": ");
        const QString content = last->file ? QStringLiteral("📎 ") + last->file->name : last->text.value_or(QString());
        text = prefix + content;
    }
    // The pair goes first; replaced singly, "\r\n" would leave two blanks.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

// The first matching state wins: a block hides everything else, and an open channel outranks mere
// presence.
QString peerStatusLine(const PeerStatus &s)
{
    if (s.blocked) return QStringLiteral("Đã chặn · bỏ chặn trong Cài đặt → Riêng tư");
    if (s.channelOpen) return s.relayed ? QStringLiteral("Đang kết nối qua Internet") : QStringLiteral("Đang kết nối trực tiếp");
    if (s.online) return s.remoteOnly ? QStringLiteral("Trực tuyến qua Internet") : QStringLiteral("Đang trực tuyến");
    if (s.canContact) return QStringLiteral("Có thể thử liên hệ bằng mã định danh");
    return QStringLiteral("Ngoại tuyến · tin nhắn sẽ gửi khi có kết nối");
}

QString contactStatusLine(const ContactStatus &s, const QDateTime &now)
{
    if (s.channelOpen) return s.relayed ? QStringLiteral("Kết nối qua Internet") : QStringLiteral("Đang kết nối trực tiếp");
    if (s.online) return s.remoteOnly ? QStringLiteral("Trực tuyến qua Internet") : QStringLiteral("Đang trực tuyến");
    if (!s.seenMs) return QStringLiteral("Chưa gặp lần nào");
    return QStringLiteral("Gặp lần cuối ") + formatTime(QDateTime::fromMSecsSinceEpoch(*s.seenMs), now);
}

// Two contacts alike in presence and lower-cased name compare false both ways, as a sort's
// ordering requires.
bool contactBefore(const ContactOrder &a, const ContactOrder &b)
{
    if (a.online != b.online) return a.online;
    return a.name.toLower() < b.name.toLower();
}

QString exportFileName(const QString &title)
{
    // People's names keep their letters; only what a file system here or on a shared drive
    // refuses goes, and no piece of a path survives.
    QString kept;
    // Composed form turns a letter and its combining accents into one code where one exists, so
    // fewer units count towards the length limit below.
    for (const QChar c : title.normalized(QString::NormalizationForm_C)) {
        // Tabs and line breaks are caught here as blanks. The control character test in the next
        // branch would drop them and glue the words together.
        if (c.isSpace()) kept += u' ';
        else if (c.unicode() >= 0x20 && c.unicode() != 0x7f && !QStringLiteral("/\\:*?\"<>|").contains(c)) kept += c;
    }
    kept = kept.simplified();
    while (kept.startsWith(u'.')) kept.remove(0, 1);
    // The limit counts UTF-16 units, so the cut can fall inside a surrogate pair; the orphaned
    // first half is then dropped.
    if (kept.size() > 120) {
        kept.truncate(120);
        if (kept.back().isHighSurrogate()) kept.chop(1);
    }
    // Removing leading dots or cutting at the limit can expose a blank at either end: ". a" is "
    // a" by now.
    kept = kept.trimmed();
    return (kept.isEmpty() ? QStringLiteral("Palvero") : QStringLiteral("Palvero - ") + kept) + QStringLiteral(".txt");
}

DeliveryState deliveryState(MessageStatus status)
{
    switch (status) {
    case MessageStatus::pending:
        return {QStringLiteral("schedule"), QStringLiteral("Đang chờ gửi"), QStringLiteral("Đang chờ gửi")};
    case MessageStatus::sent:
        return {QStringLiteral("done"), QStringLiteral("Đã gửi"), QStringLiteral("Đã gửi")};
    case MessageStatus::delivered:
        return {QStringLiteral("done_all"), QStringLiteral("Đã nhận"), QStringLiteral("Đã nhận"), true};
    case MessageStatus::failed:
        break;
    }
    // Reached by a failed message through the break above; it also gives the function a result for
    // a value outside the enum.
    return {QStringLiteral("update"), QStringLiteral("Sẽ tự gửi khi máy kia bật lại"),
            QStringLiteral("Tin nhắn đã được lưu lại. Palvero tự gửi khi máy người nhận trực tuyến trở lại; bạn không cần gõ lại.")};
}

QList<SearchHit> SearchCache::hits(const QString &text, quint64 revision, const Search &search)
{
    const QString query = text.trimmed();
    // Returns without touching the cache, so deleting down to one letter and retyping the same
    // query at the same revision needs no new search.
    if (foldVietnamese(query).size() < 2) return {};
    // An unset `_query` equals no string, so the first call and the first one after clear() always
    // search. The trimmed text is compared, so a trailing blank costs nothing.
    if (_query == query && _revision == revision) return _hits;
    _hits = search(query);
    _query = query;
    _revision = revision;
    return _hits;
}

bool titleMatches(const QString &title, const QString &searchText)
{
    const QString query = foldVietnamese(searchText.trimmed());
    return query.isEmpty() || foldVietnamese(title).contains(query);
}

QString formatSize(qint64 bytes)
{
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    double v = double(bytes);
    int unit = 0;
    // 1536 bytes become 1.5 after one step and print as "1,5 KB". The loop stops at TB, the last
    // unit in the table, and larger sizes just show a bigger number.
    while (v >= 1024 && unit < 4) {
        v /= 1024;
        ++unit;
    }
    if (unit == 0) return QString::number(bytes) + QStringLiteral(" B");
    QString number = v < 10 ? QString::number(v, 'f', 1) : QString::number(qRound64(v));
    number.replace(QLatin1Char('.'), QLatin1Char(','));
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString fileBadge(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // No dot, a leading dot as in ".profile" and a trailing dot all mean there is no extension to
    // show.
    if (dot <= 0 || dot == name.size() - 1) return QStringLiteral("FILE");
    return name.mid(dot + 1).toUpper().left(4);
}

FileCard fileCard(const ChatItem &item, bool isGroup)
{
    using Tone = FileCard::Tone;
    using Action = FileCard::Action;
    FileCard c;
    if (!item.file) return c;
    const FileInfo &f = *item.file;
    const bool own = item.out;
    switch (f.state) {
    case FileState::pending:
        c.status = QStringLiteral("Chờ kết nối để gửi");
        break;
    case FileState::offered:
        if (own) {
            c.status = QStringLiteral("Chờ người nhận đồng ý");
        } else {
            c.status = isGroup ? QStringLiteral("Chưa tải về") : QStringLiteral("Đang chờ bạn nhận");
            c.tone = Tone::accent;
        }
        break;
    case FileState::transferring:
        c.transferring = true;
        // A size of 0 would divide by zero, hence the -1. The clamp keeps the bar within its range
        // if more bytes are counted than were announced.
        c.progress = f.size > 0 ? std::clamp(double(f.transferred) / double(f.size), 0.0, 1.0) : -1;
        c.progressText = formatSize(f.transferred) + QStringLiteral(" / ") + formatSize(f.size);
        break;
    case FileState::done:
        c.status = !own ? QStringLiteral("Đã lưu vào máy") : isGroup ? QStringLiteral("Đã chia sẻ với nhóm") : QStringLiteral("Đã gửi");
        break;
    case FileState::declined:
        c.status = own ? QStringLiteral("Người nhận đã từ chối") : QStringLiteral("Đã từ chối");
        break;
    case FileState::failed:
        // A cancel is a choice, not a fault: it says who made it, in the plain colour.
        if (f.cancelledBy == Canceller::me) {
            c.status = QStringLiteral("Bạn đã hủy");
            break;
        }
        if (f.cancelledBy == Canceller::peer) {
            c.status = own ? QStringLiteral("Người nhận đã hủy") : QStringLiteral("Người gửi đã hủy");
            break;
        }
        // Only real failures get here, since both cancels have left the switch. Of the causes, the
        // sender's side is tested first, then the group, and a stored problem text is used only
        // for a received one-to-one file.
        c.tone = Tone::danger;
        if (own) c.status = QStringLiteral("Truyền không thành công");
        else if (isGroup) c.status = QStringLiteral("Chưa tải được, người gửi đang ngoại tuyến");
        else if (f.problem) c.status = QStringLiteral("Không lưu được: ") + *f.problem;
        else c.status = QStringLiteral("Bị ngắt giữa đường, nhận tiếp được");
        break;
    }
    const bool in = !own;
    if (isGroup && in && f.state == FileState::offered) c.buttons.push_back({QStringLiteral("Tải về"), true, Action::download});
    // The canceller counts only in the failed state, so a value present in another state cannot
    // affect the buttons.
    const Canceller by = f.state == FileState::failed ? f.cancelledBy : Canceller::none;
    if (isGroup && in && f.state == FileState::failed)
        c.buttons.push_back({by == Canceller::me ? QStringLiteral("Tải về") : QStringLiteral("Thử lại"), true, Action::download});
    if (!isGroup && in && f.state == FileState::offered) {
        c.buttons.push_back({QStringLiteral("Từ chối"), false, Action::decline});
        c.buttons.push_back({QStringLiteral("Nhận file"), true, Action::accept});
    }
    // The user's own cancel threw the partial data away, so it starts over; after the sender's
    // cancel only the sender can send it again.
    if (!isGroup && in && f.state == FileState::failed && by != Canceller::peer)
        c.buttons.push_back({by == Canceller::me ? QStringLiteral("Nhận lại") : QStringLiteral("Nhận tiếp"), true, Action::accept});
    // Either side can stop a running transfer, while an offer not yet answered can be withdrawn
    // only by its sender in a one-to-one chat.
    if (f.state == FileState::transferring || (!isGroup && own && f.state == FileState::offered))
        c.buttons.push_back({QStringLiteral("Hủy"), false, Action::cancel});
    if (!isGroup && own && f.state == FileState::failed) c.buttons.push_back({QStringLiteral("Gửi lại"), true, Action::retry});
    if (in && f.state == FileState::done && f.path) {
        c.buttons.push_back({QStringLiteral("Mở thư mục"), false, Action::reveal});
        c.buttons.push_back({QStringLiteral("Mở"), true, Action::open});
    }
    return c;
}

QString mediaMonthLabel(const QDateTime &t, const QDateTime &now)
{
    const QDate d = t.toLocalTime().date();
    QString label = QStringLiteral("Tháng %1").arg(d.month());
    if (d.year() != now.toLocalTime().date().year()) label += QStringLiteral("/%1").arg(d.year());
    return label;
}

// Groups by the heading itself. Times from March, February and March again give March {0, 2} and
// February {1}. Equal months of different years stay apart because the label names any year but
// the current one.
std::vector<MediaGroup> groupByMonth(const QList<qint64> &times, const QDateTime &now)
{
    std::vector<MediaGroup> groups;
    // Holds positions, not pointers, because push_back may move the groups.
    QHash<QString, size_t> at;
    for (int i = 0; i < times.size(); ++i) {
        const QString label = mediaMonthLabel(QDateTime::fromMSecsSinceEpoch(times[i]), now);
        auto it = at.find(label);
        if (it == at.end()) {
            it = at.insert(label, groups.size());
            groups.push_back({label, {}});
        }
        groups[*it].entries.push_back(i);
    }
    return groups;
}

// `exists` is asked last, and only for a finished image with a stored path.
bool showsAsPicture(const ChatItem &item, const std::function<bool(const QString &)> &exists)
{
    return item.file && kindForFileName(item.file->name) == MediaKind::image && item.file->state == FileState::done
        && item.file->path && exists(*item.file->path);
}

} // namespace palvero::ui
