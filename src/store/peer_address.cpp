/*
 * Turns pasted text into a peer id, or into a Vietnamese explanation of why it holds none. A
 * palvero link is looked for first, then a bare IP address, and otherwise the whole text is the
 * candidate. The candidate then loses its separators and is checked for hex digits and length, so
 * each message can name the first thing found wrong.
 */
#include "store/peer_address.h"

#include "base/json.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace palvero {

namespace {
// Fills only the explanation; a successful parse does the reverse and leaves it empty.
PeerAddress problem(const QString &text) { return PeerAddress {std::nullopt, std::nullopt, text}; }

bool isSeparator(QChar c)
{
    // The zero-width space is named separately because isSpace() does not cover it, and it can
    // come along unseen with copied text.
    return c.isSpace() || c == QChar(0x200B) || QStringLiteral("-_.:,;|").contains(c);
}
} // namespace

PeerAddress parsePeerAddress(const QString &raw, const QString &ownId)
{
    // Not anchored, so a link is found in the middle of a sentence. A plain id gets no such search
    // and must be the whole text.
    static const QRegularExpression link(QStringLiteral("palvero:(//)?[^\\s<>\"']+"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ipAddress(QStringLiteral("^\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}(:\\d{1,5})?$"));
    static const QRegularExpression hexOnly(QStringLiteral("^[0-9a-f]+$"));
    const QString text = raw.trimmed();
    if (text.isEmpty()) return problem(QStringLiteral("Bạn chưa dán gì vào ô. Hãy dán mã định danh mà người kia gửi cho bạn."));
    QString candidate;
    std::optional<QString> name;
    const QRegularExpressionMatch m = link.match(text);
    if (m.hasMatch()) {
        const QUrl url(m.captured(0), QUrl::StrictMode);
        if (!url.isValid()) return problem(QStringLiteral("Đường dẫn Palvero này bị hỏng. Hãy nhờ người kia gửi lại."));
        QStringList pieces;
        if (!url.host().isEmpty()) pieces << url.host();
        for (const QString &s : url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts)) pieces << s;
        if (!pieces.isEmpty()) candidate = pieces.last();
        const QString suggested = QUrlQuery(url).queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded).trimmed();
        if (!suggested.isEmpty()) name = suggested;
        if (candidate.isEmpty()) return problem(QStringLiteral("Đường dẫn Palvero này không có mã định danh nào bên trong."));
    } else if (ipAddress.match(text).hasMatch()) {
        return problem(QStringLiteral("Đây là địa chỉ IP trong mạng nội bộ, không phải mã định danh. Muốn nối theo địa chỉ IP thì "
                                      "dùng \"Kết nối theo IP\" ở danh bạ."));
    } else {
        candidate = text;
    }
    QString id;
    for (const QChar c : candidate)
        if (!isSeparator(c)) id += c;
    // Lower case is needed before the hex test and the comparison with `ownId`, which therefore
    // has to be in lower case itself.
    id = id.toLower();
    if (id.isEmpty()) return problem(QStringLiteral("Chỗ bạn dán không có ký tự nào của mã định danh."));
    if (!hexOnly.match(id).hasMatch())
        return problem(QStringLiteral("Mã định danh chỉ gồm chữ số 0-9 và chữ cái a-f. Chỗ bạn dán có ký tự khác, thường là do chép "
                                      "thiếu hoặc chép lẫn chữ trong câu."));
    if (id.size() == 40) {
        if (!isPeerId(id)) return problem(QStringLiteral("Mã định danh này không đúng dạng Palvero dùng."));
        if (id == ownId)
            return problem(QStringLiteral("Đây là mã của chính máy bạn. Bạn không cần tự thêm mình; hãy dán mã của người bạn muốn nói "
                                          "chuyện."));
        return PeerAddress {id, name, {}};
    }
    // Tested apart from other lengths so that the short comparison code gets its own advice
    // instead of the general length message.
    if (id.size() == 12)
        return problem(QStringLiteral("Đây là mã rút gọn 12 ký tự, chỉ dùng để đối chiếu cho chắc đúng người, không đủ để thêm ai "
                                      "vào danh bạ. Hãy nhờ người kia mở \"Mã QR của tôi\" và gửi cho bạn đoạn mã đầy đủ 40 ký tự."));
    return problem(QStringLiteral("Mã định danh phải có đúng 40 ký tự, chỗ bạn dán có %1. Có thể bạn chép thiếu hoặc chép dư một đoạn.")
                       .arg(id.size()));
}

QString peerLink(const QString &id) { return QStringLiteral("palvero://peer/") + id; }

// A 40-character id becomes five groups of eight joined by four dashes. parsePeerAddress accepts
// that form, since it drops the dashes and lowers the case again.
QString groupedPeerId(const QString &id)
{
    QStringList groups;
    const QString upper = id.toUpper();
    for (qsizetype i = 0; i < upper.size(); i += 8) groups << upper.mid(i, 8);
    return groups.join(QLatin1Char('-'));
}

} // namespace palvero
