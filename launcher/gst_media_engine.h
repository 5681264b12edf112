#pragma once
// The media engine on GStreamer: webrtcbin with libnice, VP8 and Opus, the system's camera and
// microphone (or test sources), frames handed to Qt's video sinks.

#include "ui/media_engine.h"

#include <QHostAddress>
#include <QList>
#include <QString>

namespace palvero::launcher {

struct GstEngineOptions {
    // Element descriptions of the capture sources and the speaker.
    QString audioSource = QStringLiteral("autoaudiosrc");
    QString videoSource; // empty: the first camera the system lists, else autovideosrc
    QString audioSink = QStringLiteral("autoaudiosink");
    // The largest picture sent; the constraints may ask for less.
    int maxWidth = 1280;
    int maxHeight = 720;
    // Addresses the ICE agent gathers on besides those of the interfaces that are up (tests add
    // 127.0.0.1, which is otherwise left out).
    QList<QHostAddress> extraLocalAddresses;
    // Only these addresses, not the interfaces'.
    bool onlyExtraAddresses = false;

    // Test sources: a moving pattern and a tone, no devices, no speaker.
    static GstEngineOptions testSources();
};

class GstMediaEngine : public ui::MediaEngine {
public:
    explicit GstMediaEngine(GstEngineOptions options = {});
    ~GstMediaEngine() override;

    // False when GStreamer or one of the elements calls need is missing; `missing` names them.
    static bool available(QString *missing = nullptr);

    QCoro::Task<std::shared_ptr<ui::PeerConnection>> createPeerConnection(ui::RtcConfiguration configuration) override;
    QCoro::Task<std::shared_ptr<ui::MediaStream>> getUserMedia(ui::MediaConstraints constraints) override;
    QCoro::Task<void> switchCamera(std::shared_ptr<ui::MediaTrack> videoTrack) override;
    std::unique_ptr<ui::VideoRenderer> createRenderer() override;

private:
    GstEngineOptions _options;
};

} // namespace palvero::launcher
