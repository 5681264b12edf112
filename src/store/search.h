#pragma once
// Matching that ignores case and Vietnamese diacritics, and the message search over the store.

#include "store/models.h"

#include <QList>
#include <QString>

namespace palvero {

class ChatStore;

// Lower case without Vietnamese diacritics; the same number of code points.
QString foldVietnamese(const QString &text);

struct SearchHit {
    QString conversationId;
    ChatItem item;
};

// Every stored conversation scanned afresh: newest first, at most 60 hits. A large store is
// split between `parts` threads, by default as many as the cores (up to four); the hits are
// the same however it is split.
QList<SearchHit> searchStore(const ChatStore &store, const QString &query, int parts = 0);

} // namespace palvero
