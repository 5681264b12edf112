#include "ui/qr_code.h"

#include <QPainter>
#include <QUrl>
#include <memory>
#include <qrencode.h>

namespace palvero::ui {

QImage qrImage(const QString &text, int side)
{
    if (side <= 0) return {};
    const QByteArray bytes = text.toUtf8();
    const std::unique_ptr<QRcode, void (*)(QRcode *)> code(QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!code) return {};
    const int n = code->width;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // Module edges at whole pixels, so neighbours meet without seams or overlaps.
    const auto edge = [&](int k) { return int(qint64(k) * side / (n + 8)); };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (code->data[i * n + j] & 1) p.drawRect(QRect(QPoint(edge(j + 4), edge(i + 4)), QPoint(edge(j + 5) - 1, edge(i + 5) - 1)));
    return image;
}

QImage QrImages::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // A view asks before it knows its size; it asks again once it does.
    const int asked = std::min(requestedSize.width(), requestedSize.height());
    QImage image = qrImage(QUrl::fromPercentEncoding(id.toUtf8()), asked > 0 ? asked : 256);
    if (size) *size = image.size();
    return image;
}

} // namespace palvero::ui
