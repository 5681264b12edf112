/*
 * Sorts shared content into pictures, videos, links and other files by scanning chat items. Files
 * are judged by name alone, and links are found in the message text.
 */
#include "store/media.h"

#include <QRegularExpression>
#include <QSet>

namespace palvero {

MediaKind kindForFileName(const QString &name)
{
    static const QSet<QString> images {"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic", "heif", "tif", "tiff", "svg"};
    static const QSet<QString> videos {"mp4", "mov", "avi", "mkv", "webm", "m4v", "wmv", "flv", "3gp", "mpg", "mpeg"};
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // ".png" and "photo." count as plain files: the first has no base name, the second no
    // extension. "a.b.JPG" is an image, since only the part after the last dot counts, in lower
    // case.
    if (dot <= 0 || dot == name.size() - 1) return MediaKind::file;
    const QString ext = name.mid(dot + 1).toLower();
    if (images.contains(ext)) return MediaKind::image;
    if (videos.contains(ext)) return MediaKind::video;
    return MediaKind::file;
}

QStringList extractLinks(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("(?:https?://|www\\.)[^\\s<>'\"]{2,}"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QString trailing = QStringLiteral(".,;:!?)]}");
    QStringList links;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        QString link = it.next().captured(0);
        while (!link.isEmpty() && trailing.contains(link.back())) link.chop(1);
        if (link.size() < 6) continue;
        if (link.startsWith(QLatin1String("www."), Qt::CaseInsensitive)) link.prepend(QStringLiteral("https://"));
        if (!links.contains(link)) links << link;
    }
    return links;
}

QList<MediaEntry> collectMedia(const std::vector<ChatItem> &items, MediaKind kind)
{
    QList<MediaEntry> out;
    for (const ChatItem &item : items) {
        // Recalled items are passed over even if their text or file is still in the record.
        if (item.system || item.recalled) continue;
        if (kind == MediaKind::link) {
            for (const QString &link : extractLinks(item.text.value_or(QString()))) out.append({kind, item, link});
        } else if (item.file && kindForFileName(item.file->name) == kind) {
            out.append({kind, item, {}});
        }
    }
    // Newest first holds only when `items` comes in oldest first; nothing here looks at the
    // timestamps.
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace palvero
