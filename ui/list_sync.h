#pragma once
// List models that follow a change with row inserts, moves, removals and dataChanged, never a
// reset, so a view keeps its scroll position, its current row and any menu open on a row.

#include <QAbstractListModel>
#include <QSet>
#include <optional>
#include <type_traits>
#include <vector>

namespace palvero::ui {

class SyncedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

protected:
    // Puts one row where it belongs among `rows` (ordered by `before`, shown from model row
    // `offset` on), whose row for the same key is at `at` (-1: none yet); `row` empty removes it.
    // Inserts, moves, reports it changed or removes it; the other rows stay as they are.
    template<typename Row, typename Before>
    void placeRow(std::vector<Row> &rows, int at, std::optional<Row> row, Before before, int offset = 0)
    {
        if (!row) {
            if (at < 0) return;
            beginRemoveRows({}, offset + at, offset + at);
            rows.erase(rows.begin() + at);
            endRemoveRows();
            return;
        }
        // Its place among the others, as if it were not there.
        const auto other = [&](int k) -> const Row & { return rows[size_t(at >= 0 && k >= at ? k + 1 : k)]; };
        int to = 0, hi = int(rows.size()) - (at >= 0 ? 1 : 0);
        while (to < hi) {
            const int mid = (to + hi) / 2;
            if (before(other(mid), *row)) to = mid + 1;
            else hi = mid;
        }
        if (at < 0) {
            beginInsertRows({}, offset + to, offset + to);
            rows.insert(rows.begin() + to, std::move(*row));
            endInsertRows();
            return;
        }
        if (to != at) {
            // Qt counts a move down in places before the row leaves.
            beginMoveRows({}, offset + at, offset + at, {}, offset + (to > at ? to + 1 : to));
            Row moving = std::move(rows[size_t(at)]);
            rows.erase(rows.begin() + at);
            rows.insert(rows.begin() + to, std::move(moving));
            endMoveRows();
        }
        if (!(rows[size_t(to)] == *row)) {
            rows[size_t(to)] = std::move(*row);
            const QModelIndex changed = index(offset + to);
            Q_EMIT dataChanged(changed, changed);
        }
    }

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
