/*
 * Searches the stored chats for a substring, regardless of letter case and Vietnamese accents.
 * Query and candidates pass through the same folding, so they can be compared directly. Matches
 * from all chats are gathered first and only then ordered and cut to the newest.
 */
#include "search.h"

#include "store.h"

#include <QHash>
#include <algorithm>

namespace palvero {

namespace {

// Code point -> base letter, for the precomposed lower-case letters.
const QHash<char32_t, char16_t> &folded()
{
    static const QHash<char32_t, char16_t> map = [] {
        QHash<char32_t, char16_t> m;
        const std::pair<char16_t, const char16_t *> rows[] = {
            {u'a', u"àáâãăạảấầẩẫậắằẳẵặ"}, {u'e', u"èéêẹẻẽếềểễệ"}, {u'i', u"ìíĩỉị"},
            {u'o', u"òóôõơọỏốồổỗộớờởỡợ"}, {u'u', u"ùúũưụủứừửữự"}, {u'y', u"ỳýỵỷỹ"}, {u'd', u"đ"},
        };
        for (const auto &[letter, chars] : rows)
            for (const char16_t *c = chars; *c; ++c) m.insert(*c, letter);
        return m;
    }();
    return map;
}

} // namespace

QString foldVietnamese(const QString &text)
{
    // Lower-casing comes first because the table lists only lower-case letters: "Đường" becomes
    // "đường", then "duong".
    QString out = text.toLower();
    const auto &map = folded();
    for (QChar &c : out) {
        // Every letter in the table lies in the Basic Multilingual Plane.
        if (c.unicode() < 0xC0) continue;
        const auto it = map.constFind(c.unicode());
        if (it != map.cend()) c = QChar(*it);
    }
    return out;
}

QList<SearchHit> searchStore(const ChatStore &store, const QString &query)
{
    const QString q = foldVietnamese(query.trimmed());
    if (q.size() < 2) return {};
    QList<SearchHit> hits;
    for (const QString &id : store.chats.keys()) {
        for (const ChatItem &item : *store.chats.find(id)) {
            if (item.system || item.recalled) continue;
            QString hay = item.text.value_or(QString());
            // The space keeps the end of the text and the start of the file name from matching as
            // one word.
            hay += u' ';
            if (item.file) hay += item.file->name;
            if (foldVietnamese(hay).contains(q)) hits.append({id, item});
        }
    }
    // Newest first; items with equal times keep the order they were found in.
    std::stable_sort(hits.begin(), hits.end(), [](const SearchHit &a, const SearchHit &b) { return a.item.ts > b.item.ts; });
    if (hits.size() > 60) hits.resize(60);
    return hits;
}

} // namespace palvero
