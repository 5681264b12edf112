#include "store/search.h"

#include "store/store.h"

#include <QHash>
#include <algorithm>
#include <thread>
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

enum class Match { no, yes, slow };

// Whether `text`, folded, contains the folded `query`, without folding it into a buffer; `slow`
// when the text has a unit the table cannot fold. A match before such a unit stands: lower case
// is per character, so the slow fold of the text starts the same way.
Match foldedContains(QStringView text, QStringView query)
{
    const char16_t *table = foldTable().data();
    const qsizetype n = text.size(), m = query.size();
    const char16_t *t = reinterpret_cast<const char16_t *>(text.utf16());
    const char16_t *q = reinterpret_cast<const char16_t *>(query.utf16());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t f = table[t[i]];
        if (!f && t[i]) return Match::slow;
        if (f != q[0] || i + m > n) continue;
        qsizetype j = 1;
        while (j < m && table[t[i + j]] == q[j]) ++j;
        if (j == m) return Match::yes;
    }
    return Match::no;
}

} // namespace

QString foldVietnamese(const QString &text)
{
    QString out;
    return foldInto(text, out) ? out : foldSlow(text);
}

namespace {

struct Found {
    const QString *conversation;
    const ChatItem *item;
    size_t order = 0;
};

// The items of conversations [from, to) that the folded query finds, in order.
void searchRange(const std::vector<QString> &ids, const std::vector<const ChatList *> &lists, size_t from, size_t to,
                 const QString &q, std::vector<Found> &found)
{
    QString folding, text, name; // reused for every item
    const bool spans = q.contains(u' ');
    for (size_t c = from; c < to; ++c) {
        const QString &id = ids[c];
        for (const ChatItem &item : *lists[c]) {
            if (item.system || item.recalled) continue;
            // The text, and the file name; a query with a blank may also run from the text into
            // the name, which only the folded copies below can show.
            const Match inText = foldedContains(item.text ? QStringView(*item.text) : QStringView(), q);
            const Match inName = item.file ? foldedContains(QStringView(item.file->name), q) : Match::no;
            bool hit = inText == Match::yes || inName == Match::yes;
            const bool slow = inText == Match::slow || inName == Match::slow;
            if (!hit && (slow || (item.file && spans))) {
                bool fast = foldInto(item.text ? QStringView(*item.text) : QStringView(), text);
                fast = foldInto(item.file ? QStringView(item.file->name) : QStringView(), name) && fast;
                if (!fast) {
                    text = foldSlow(item.text.value_or(QString()));
                    name = item.file ? foldSlow(item.file->name) : QString();
                }
                hit = text.contains(q) || (item.file && name.contains(q));
                if (!hit && item.file && spans) {
                    folding.resize(0);
                    folding += text;
                    folding += u' ';
                    folding += name;
                    hit = folding.contains(q);
                }
            }
            if (hit) found.push_back({&id, &item, 0});
        }
    }
}

} // namespace

QList<SearchHit> searchStore(const ChatStore &store, const QString &query, int parts)
{
    const QString q = foldVietnamese(query.trimmed());
    if (q.size() < 2) return {};
    // The histories are split between the cores: the store only reads meanwhile, and the caller
    // waits, so nothing changes under the workers.
    const std::vector<QString> &ids = store.chats.keys();
    std::vector<const ChatList *> lists;
    lists.reserve(ids.size());
    size_t items = 0;
    for (const QString &id : ids) {
        lists.push_back(store.chats.find(id));
        items += lists.back()->size();
    }
    const size_t byCores = items < 20000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    const size_t split = parts > 0 ? size_t(parts) : byCores;
    std::vector<std::vector<Found>> results(split);
    std::vector<size_t> bounds {0};
    for (size_t c = 0, counted = 0; c < ids.size(); ++c) {
        counted += lists[c]->size();
        if (counted * split >= items * bounds.size() && bounds.size() < split) bounds.push_back(c + 1);
    }
    while (bounds.size() <= split) bounds.push_back(ids.size());
    {
        std::vector<std::jthread> workers; // joined however this block is left
        std::vector<size_t> here {0};
        for (size_t p = 1; p < split; ++p) {
            try {
                workers.emplace_back(searchRange, std::cref(ids), std::cref(lists), bounds[p], bounds[p + 1], std::cref(q),
                                     std::ref(results[p]));
            } catch (const std::system_error &) {
                here.push_back(p); // no thread to be had: this one does that part too
            }
        }
        for (size_t p : here) searchRange(ids, lists, bounds[p], bounds[p + 1], q, results[p]);
    }
    std::vector<Found> found;
    for (auto &part : results) found.insert(found.end(), part.begin(), part.end());
    for (size_t i = 0; i < found.size(); ++i) found[i].order = i;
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
