#pragma once
// What was shared in a conversation: pictures, videos, other files and web links, worked out
// from the history on demand; nothing of it is stored.

#include "store/models.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <vector>

namespace palvero {

struct MediaEntry {
    MediaKind kind;
    ChatItem item;
    QString link; // links only
};

MediaKind kindForFileName(const QString &name);
// Links in order of first appearance, without duplicates; "www." ones get "https://" in front.
QStringList extractLinks(const QString &text);
// Newest item first (the links of one item also in reverse order).
QList<MediaEntry> collectMedia(const std::vector<ChatItem> &items, MediaKind kind);

} // namespace palvero
