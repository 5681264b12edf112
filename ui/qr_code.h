#pragma once
// QR codes drawn crisp: error correction M, the smallest version that holds the text, a quiet
// zone of four modules, no anti-aliasing.

#include <QImage>
#include <QQuickImageProvider>
#include <QString>

namespace palvero::ui {

// A white square of side `side` with the code of `text`; a null image when it cannot be encoded.
QImage qrImage(const QString &text, int side);

// "image://qr/<percent-encoded text>", drawn at the requested size.
class QrImages : public QQuickImageProvider {
public:
    QrImages() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace palvero::ui
