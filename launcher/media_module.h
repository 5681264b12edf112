#pragma once
// The media engine, loaded from its module when a call first needs it. GStreamer and what it
// links (libnice, libsoup, GnuTLS, PulseAudio…) took a fifth of the program's start and memory
// that nobody uses until a call.

#include "ui/media_engine.h"

#include <QString>
#include <memory>

namespace palvero::launcher {

class ModuleMediaEngine final : public ui::MediaEngine {
public:
    // `module`: a file name the program's library path finds, or a path. `testSources`: a
    // pattern and a tone instead of the camera and microphone.
    ModuleMediaEngine(QString module, bool testSources);
    ~ModuleMediaEngine() override;

    QCoro::Task<std::shared_ptr<ui::PeerConnection>> createPeerConnection(ui::RtcConfiguration configuration) override;
    QCoro::Task<std::shared_ptr<ui::MediaStream>> getUserMedia(ui::MediaConstraints constraints) override;
    QCoro::Task<void> switchCamera(std::shared_ptr<ui::MediaTrack> videoTrack) override;
    // Made before the module loads (the call screen holds two from the start): it takes its
    // sink now and becomes the engine's own renderer with the first stream.
    std::unique_ptr<ui::VideoRenderer> createRenderer() override;

    // Loads the module once; throws std::runtime_error in plain words when it cannot.
    ui::MediaEngine &engine();

private:
    QString _module;
    bool _testSources;
    void *_handle = nullptr;
    std::unique_ptr<ui::MediaEngine> _engine;
};

} // namespace palvero::launcher
