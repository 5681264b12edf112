#include "store/search.h"

#include "store/store.h"

#include <QHash>
#include <algorithm>
#include <vector>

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

namespace {

// One UTF-16 unit -> its folded unit, for every unit whose full lower case is a single unit.
// Units that lower-case to several (İ) or are surrogates are 0: such texts take the slow path.
const std::vector<char16_t> &foldTable()
{
    static const std::vector<char16_t> table = [] {
        std::vector<char16_t> t(0x10000, 0);
        const auto &map = folded();
        for (char32_t c = 0; c < 0x10000; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            const QString lower = QString(QChar(char16_t(c))).toLower();
            if (lower.size() != 1) continue;
            const char16_t l = lower[0].unicode();
            const auto it = map.constFind(l);
            t[c] = it == map.cend() ? l : *it;
        }
        return t;
    }();
    return table;
}

QString foldSlow(const QString &text)
{
    QString out = text.toLower();
    const auto &map = folded();
    for (QChar &c : out) {
        const auto it = map.constFind(c.unicode());
        if (it != map.cend()) c = QChar(*it);
    }
    return out;
}

// Folds into `out`, reusing its buffer; false when the text needs the slow path.
bool foldInto(QStringView text, QString &out)
{
    const auto &table = foldTable();
    out.resize(text.size());
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t f = table[text[i].unicode()];
        if (!f && text[i].unicode() != 0) return false;
        o[i] = f;
    }
    return true;
}

} // namespace

QString foldVietnamese(const QString &text)
{
    QString out;
    return foldInto(text, out) ? out : foldSlow(text);
}

QList<SearchHit> searchStore(const ChatStore &store, const QString &query)
{
    const QString q = foldVietnamese(query.trimmed());
    if (q.size() < 2) return {};
    struct Found {
        const QString *conversation;
        const ChatItem *item;
        size_t order;
    };
    std::vector<Found> found;
    QString folding, text, name; // reused for every item
    const bool spans = q.contains(u' ');
    for (const QString &id : store.chats.keys()) {
        for (const ChatItem &item : *store.chats.find(id)) {
            if (item.system || item.recalled) continue;
            // The text, one blank and the file name, folded.
            bool fast = foldInto(item.text ? QStringView(*item.text) : QStringView(), text);
            fast = foldInto(item.file ? QStringView(item.file->name) : QStringView(), name) && fast;
            if (!fast) {
                text = foldSlow(item.text.value_or(QString()));
                name = item.file ? foldSlow(item.file->name) : QString();
            }
            bool hit = text.contains(q) || (item.file && name.contains(q));
            if (!hit && item.file && spans) {
                // A query with a blank may run from the text into the file name.
                folding.resize(0);
                folding += text;
                folding += u' ';
                folding += name;
                hit = folding.contains(q);
            }
            if (hit) found.push_back({&id, &item, found.size()});
        }
    }
    // Only the newest 60 are shown: ordered partly, ties kept in the order found.
    const size_t keep = std::min<size_t>(found.size(), 60);
    std::partial_sort(found.begin(), found.begin() + qsizetype(keep), found.end(), [](const Found &a, const Found &b) {
        return a.item->ts != b.item->ts ? a.item->ts > b.item->ts : a.order < b.order;
    });
    QList<SearchHit> hits;
    hits.reserve(qsizetype(keep));
    for (size_t i = 0; i < keep; ++i) hits.append({*found[i].conversation, *found[i].item});
    return hits;
}

} // namespace palvero
