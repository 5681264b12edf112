#include "media_module.h"

#include "base/app_log.h"

#include <QPointer>
#include <QVideoSink>
#include <dlfcn.h>
#include <stdexcept>

namespace palvero::launcher {

namespace {

// Stands in for the engine's renderer until the first stream, which only the loaded engine makes.
class LateRenderer final : public ui::VideoRenderer {
public:
    explicit LateRenderer(ModuleMediaEngine &engine) : _engine(engine) {}
    void initialise() override
    {
        _initialised = true;
        if (_real) _real->initialise();
    }
    void dispose() override
    {
        if (_real) _real->dispose();
    }
    void setSource(std::shared_ptr<ui::MediaStream> stream) override
    {
        if (!_real && !stream) return;
        if (!_real) {
            _real = _engine.engine().createRenderer();
            if (_initialised) _real->initialise();
            if (_sink) _real->setVideoSink(_sink);
        }
        _real->setSource(std::move(stream));
    }
    void setVideoSink(QVideoSink *sink) override
    {
        _sink = sink;
        if (_real) _real->setVideoSink(sink);
    }

private:
    ModuleMediaEngine &_engine;
    std::unique_ptr<ui::VideoRenderer> _real;
    QPointer<QVideoSink> _sink;
    bool _initialised = false;
};

} // namespace

ModuleMediaEngine::ModuleMediaEngine(QString module, bool testSources) : _module(std::move(module)), _testSources(testSources) {}

ModuleMediaEngine::~ModuleMediaEngine()
{
    // The engine's code lives in the module: it goes first. The module stays mapped, as
    // GStreamer's threads and types may outlive the engine.
    _engine.reset();
}

ui::MediaEngine &ModuleMediaEngine::engine()
{
    if (_engine) return *_engine;
    if (!_handle) {
        _handle = ::dlopen(_module.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!_handle) {
            qCWarning(lcMedia).noquote() << "Không tải được phần gọi điện:" << AppLog::oneLine(QString::fromLocal8Bit(::dlerror()));
            throw std::runtime_error("không tải được phần gọi điện của chương trình");
        }
    }
    using Version = const char *(*)();
    using Create = ui::MediaEngine *(*)(bool);
    const auto version = reinterpret_cast<Version>(::dlsym(_handle, "palveroMediaModuleVersion"));
    const auto create = reinterpret_cast<Create>(::dlsym(_handle, "palveroCreateMediaEngine"));
    // After an upgrade the running program may find a module built for the new version.
    if (!version || !create || qstrcmp(version(), PALVERO_VERSION) != 0) {
        qCWarning(lcMedia).noquote() << "Phần gọi điện không cùng phiên bản với chương trình:"
                                     << (version ? QString::fromUtf8(version()) : QStringLiteral("?")) << "thay vì" << PALVERO_VERSION;
        throw std::runtime_error("phần gọi điện đã được cập nhật: hãy khởi động lại Palvero");
    }
    _engine.reset(create(_testSources));
    return *_engine;
}

QCoro::Task<std::shared_ptr<ui::PeerConnection>> ModuleMediaEngine::createPeerConnection(ui::RtcConfiguration configuration)
{
    QCoro::Task<std::shared_ptr<ui::PeerConnection>> creating = engine().createPeerConnection(std::move(configuration));
    co_return co_await creating;
}

QCoro::Task<std::shared_ptr<ui::MediaStream>> ModuleMediaEngine::getUserMedia(ui::MediaConstraints constraints)
{
    QCoro::Task<std::shared_ptr<ui::MediaStream>> opening = engine().getUserMedia(std::move(constraints));
    co_return co_await opening;
}

QCoro::Task<void> ModuleMediaEngine::switchCamera(std::shared_ptr<ui::MediaTrack> videoTrack)
{
    QCoro::Task<void> switching = engine().switchCamera(std::move(videoTrack));
    co_await switching;
}

std::unique_ptr<ui::VideoRenderer> ModuleMediaEngine::createRenderer() { return std::make_unique<LateRenderer>(*this); }

} // namespace palvero::launcher
