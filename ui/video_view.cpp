/*
 * Turns the frames arriving at the video sink into a QImage and paints it fitted or cropped,
 * optionally mirrored. Each frame replaces the image and requests a repaint; paint() then places
 * it with placement().
 */
#include "ui/video_view.h"

#include <QPainter>
#include <QVideoFrame>

namespace palvero::ui {

VideoView::VideoView(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    connect(&_sink, &QVideoSink::videoFrameChanged, this, &VideoView::_onFrame);
}

void VideoView::setCrop(bool on)
{
    if (_crop == on) return;
    _crop = on;
    Q_EMIT changed();
    update();
}

void VideoView::setMirrored(bool on)
{
    if (_mirrored == on) return;
    _mirrored = on;
    Q_EMIT changed();
    update();
}

void VideoView::_onFrame(const QVideoFrame &frame)
{
    const bool had = !_image.isNull();
    QVideoFrame f = frame;
    // Pixels are readable only while the frame is mapped; an invalid or unmappable frame clears
    // the picture.
    if (!f.isValid() || !f.map(QVideoFrame::ReadOnly)) {
        _image = QImage();
    } else {
        if (f.pixelFormat() == QVideoFrameFormat::Format_RGBA8888) {
            // The picture is the frame's own memory, kept mapped for as long as the image lives.
            _image = QImage(f.bits(0), f.width(), f.height(), f.bytesPerLine(0), QImage::Format_RGBA8888,
                            [](void *held) {
                                auto *frame = static_cast<QVideoFrame *>(held);
                                frame->unmap();
                                delete frame;
                            },
                            new QVideoFrame(f));
        } else {
            // toImage yields an image that does not rely on this mapping, so the frame can be
            // unmapped at once.
            _image = f.toImage();
            f.unmap();
        }
    }
    // Signals only when a picture appears or disappears, not for every frame.
    if (had != !_image.isNull()) Q_EMIT pictureChanged();
    update();
}

QRectF VideoView::placement(QSizeF picture, QRectF area, bool crop)
{
    // Scaling an empty size would divide by zero.
    if (picture.isEmpty() || area.isEmpty()) return area;
    // A 400 x 300 picture in a 200 x 200 area becomes 200 x 150 when fitted, or about 267 x 200
    // when cropped, overhanging some 33 on each side.
    const QSizeF scaled = picture.scaled(area.size(), crop ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
    return QRectF(area.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
}

void VideoView::paint(QPainter *painter)
{
    if (_image.isNull()) return;
    const QRectF area = boundingRect();
    painter->save();
    // Cuts off the overhang of a cropped picture.
    painter->setClipRect(area);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (_mirrored) {
        // Together these map x to width - x, keeping the flipped picture inside the item.
        painter->translate(area.width(), 0);
        painter->scale(-1, 1);
    }
    painter->drawImage(placement(_image.size(), area, _crop), _image);
    painter->restore();
}

} // namespace palvero::ui
