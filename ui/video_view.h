#pragma once
// A video picture drawn by the scene graph's painter, so it shows under the software renderer
// too (machines without a graphics device), where Qt's own video output draws nothing.

#include <QImage>
#include <QtQml/qqmlregistration.h>
#include <QQuickPaintedItem>
#include <QVideoSink>

namespace palvero::ui {

class VideoView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *videoSink READ videoSink CONSTANT)
    Q_PROPERTY(bool crop READ crop WRITE setCrop NOTIFY changed)       // fill the item, cutting the edges
    Q_PROPERTY(bool mirrored READ mirrored WRITE setMirrored NOTIFY changed)
    Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY pictureChanged)
public:
    explicit VideoView(QQuickItem *parent = nullptr);

    QObject *videoSink() { return &_sink; }
    bool crop() const { return _crop; }
    void setCrop(bool on);
    bool mirrored() const { return _mirrored; }
    void setMirrored(bool on);
    bool hasPicture() const { return !_image.isNull(); }
    void paint(QPainter *painter) override;

    // Where the picture lands inside `area` (the part of it that is cut off included).
    static QRectF placement(QSizeF picture, QRectF area, bool crop);

Q_SIGNALS:
    void changed();
    void pictureChanged();

private:
    void _onFrame(const QVideoFrame &frame);
    QVideoSink _sink;
    QImage _image;
    bool _crop = false, _mirrored = false;
};

} // namespace palvero::ui
