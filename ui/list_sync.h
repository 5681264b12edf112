#pragma once
// List models that follow a change with row inserts, moves, removals and dataChanged, never a
// reset, so a view keeps its scroll position, its current row and any menu open on a row.

#include <QAbstractListModel>
#include <QSet>
#include <type_traits>
#include <vector>

namespace palvero::ui {

class SyncedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Turns `rows` (shown from model row `offset` on) into `next`. Rows are matched by
    // `keyOf`; a matched row whose content differs (operator==) is replaced and reported changed.
    template<typename Row, typename KeyOf>
    void syncRows(std::vector<Row> &rows, const std::vector<Row> &next, KeyOf keyOf, int offset = 0)
    {
        using Key = std::decay_t<decltype(keyOf(next.front()))>;
        QSet<Key> wanted;
        for (const Row &r : next) wanted.insert(keyOf(r));
        for (int i = int(rows.size()) - 1; i >= 0; --i) {
            if (wanted.contains(keyOf(rows[size_t(i)]))) continue;
            int first = i;
            while (first > 0 && !wanted.contains(keyOf(rows[size_t(first - 1)]))) --first;
            beginRemoveRows({}, offset + first, offset + i);
            rows.erase(rows.begin() + first, rows.begin() + i + 1);
            endRemoveRows();
            i = first;
        }
        QSet<Key> present;
        for (const Row &r : rows) present.insert(keyOf(r));
        for (size_t i = 0; i < next.size(); ++i) {
            const Key key = keyOf(next[i]);
            if (!present.contains(key)) {
                size_t end = i + 1;
                while (end < next.size() && !present.contains(keyOf(next[end]))) ++end;
                beginInsertRows({}, offset + int(i), offset + int(end) - 1);
                rows.insert(rows.begin() + qsizetype(i), next.begin() + qsizetype(i), next.begin() + qsizetype(end));
                endInsertRows();
                for (size_t k = i; k < end; ++k) present.insert(keyOf(next[k]));
                i = end - 1;
                continue;
            }
            if (keyOf(rows[i]) != key) {
                size_t from = i + 1;
                while (keyOf(rows[from]) != key) ++from;
                beginMoveRows({}, offset + int(from), offset + int(from), {}, offset + int(i));
                Row moving = std::move(rows[from]);
                rows.erase(rows.begin() + qsizetype(from));
                rows.insert(rows.begin() + qsizetype(i), std::move(moving));
                endMoveRows();
            }
            if (!(rows[i] == next[i])) {
                rows[i] = next[i];
                const QModelIndex at = index(offset + int(i));
                Q_EMIT dataChanged(at, at);
            }
        }
    }
};

} // namespace palvero::ui
