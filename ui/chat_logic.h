#pragma once
// Rules of the chat screens that need no window: message rows and runs, day labels, avatar
// initials and colours, conversation subtitles and status lines.

#include "store/models.h"
#include "store/search.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace palvero::ui {

inline constexpr int kMessageWindowStep = 300;

QString dayLabel(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());
QString clockText(const QDateTime &t);
QString fullTime(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());

bool isUnsettled(const ChatItem &item);
bool sameRun(const ChatItem &a, const ChatItem &b);

struct MessageRow {
    enum Kind { day, notice, message } kind;
    int item;            // index into the items given
    bool first = false;  // first of its run (messages only)
    bool last = false;   // last of its run (messages only)
};
struct MessageLayout {
    int hidden = 0; // older items left out of the window
    std::vector<MessageRow> rows;
};
// The newest `window` items as rows, oldest first.
MessageLayout layoutMessages(const QList<ChatItem> &items, int window);

QString initials(const QString &name);
QColor colorForId(const QString &id);

// The conversation tile's second line.
struct SubtitleContext {
    bool isGroup = false;
    int memberCount = 0;
    bool online = false;
    std::optional<QString> authorName; // member name of the last item's author, in a group
};
QString conversationSubtitle(const std::optional<ChatItem> &last, const SubtitleContext &context);

// The chat header's status line for a person.
struct PeerStatus {
    bool blocked = false;
    bool channelOpen = false;
    bool relayed = false;
    bool online = false;
    bool remoteOnly = false;
    bool canContact = false;
};
QString peerStatusLine(const PeerStatus &s);

// The contacts pane's status for a peer.
struct ContactStatus {
    bool channelOpen = false, relayed = false, online = false, remoteOnly = false;
    std::optional<qint64> seenMs;
};
QString contactStatusLine(const ContactStatus &s, const QDateTime &now = QDateTime::currentDateTime());

// Online first, then by lower-cased name.
struct ContactOrder {
    QString name;
    bool online;
};
bool contactBefore(const ContactOrder &a, const ContactOrder &b);

// The save dialog's suggestion: ASCII letters, digits, "_", "-" and blanks of the title are kept.
QString exportFileName(const QString &title);

struct DeliveryState {
    QString icon, label, tooltip;
    bool accent = false;
};
DeliveryState deliveryState(MessageStatus status);

// The sidebar's message hits, kept for the query typed until the node changes (a recalled
// or deleted message must not stay among them).
class SearchCache {
public:
    using Search = std::function<QList<SearchHit>(const QString &query)>;
    // No hits for queries shorter than 2 letters once folded. The hits are kept for the same
    // query until `revision` (of the stored messages) moves on.
    QList<SearchHit> hits(const QString &text, quint64 revision, const Search &search);
    void clear() { _query.reset(); }

private:
    std::optional<QString> _query;
    quint64 _revision = 0;
    QList<SearchHit> _hits;
};

// Byte counts as people read them: "1023 B", "1,5 KB", "10 KB", "5120 TB".
QString formatSize(qint64 bytes);
// The file card's badge: the extension in capitals, at most 4 letters, or "FILE".
QString fileBadge(const QString &name);

// What a file card shows and offers for an item in its state.
struct FileCard {
    enum class Tone { muted, accent, danger };
    enum class Action { download, decline, accept, cancel, retry, reveal, open };
    struct Button {
        QString label;
        bool filled;
        Action action;
    };
    QString status; // empty while transferring (the sizes and the bar show then)
    Tone tone = Tone::muted;
    bool transferring = false;
    double progress = 0; // 0..1; below 0 when it cannot be told (a file of 0 bytes)
    QString progressText;
    std::vector<Button> buttons;
};
FileCard fileCard(const ChatItem &item, bool isGroup);
// Whether the item shows as a picture rather than a card: a picture that is here.
bool showsAsPicture(const ChatItem &item, const std::function<bool(const QString &)> &exists);

// The media library's month heading: "Tháng 3", with "/2025" when not this year.
QString mediaMonthLabel(const QDateTime &t, const QDateTime &now = QDateTime::currentDateTime());
// Entries grouped by month in the order the groups first occur; each group keeps its entries' order.
struct MediaGroup {
    QString label;
    std::vector<int> entries; // indexes into the list given
};
std::vector<MediaGroup> groupByMonth(const QList<qint64> &times, const QDateTime &now = QDateTime::currentDateTime());

// Whether a conversation title matches the sidebar's search text (case and accents ignored).
bool titleMatches(const QString &title, const QString &searchText);

} // namespace palvero::ui
