/*
 * Ranks dotted version texts by turning each into a list of numbers and letting the first
 * differing position decide, so 0.10 beats 0.9.
 */
#include "base/version.h"

#include <QList>

namespace palvero {

namespace {

QList<quint64> pieces(const QString &text)
{
    QList<quint64> out;
    for (const QString &piece : text.section(QLatin1Char('+'), 0, 0).split(QLatin1Char('.'))) {
        QString digits;
        for (QChar c : piece)
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) digits += c;
        bool ok = false;
        const quint64 n = digits.toULongLong(&ok);
        out.append(ok ? n : 0);
    }
    return out;
}

} // namespace

bool isNewerVersion(const QString &a, const QString &b)
{
    const QList<quint64> x = pieces(a), y = pieces(b);
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        // For 1.2 against 1.2.0 the third position compares 0 with 0, so neither is newer.
        const quint64 p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

} // namespace palvero
