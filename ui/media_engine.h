#pragma once
// What calls need from a WebRTC stack, in the web's terms: capture streams and their tracks, a peer
// connection with SDP and ICE, and renderers that show a stream in a QVideoSink. The launcher
// registers the real engine; tests use the same engine with test sources, or a fake.

#include "base/json.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp> // RtcConfiguration holds Json by value

class QVideoSink;

namespace palvero::ui {

class MediaTrack {
public:
    virtual ~MediaTrack() = default;
    virtual QString kind() const = 0; // "audio" or "video"
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool on) = 0;
    virtual void stop() = 0;
};

class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual QList<std::shared_ptr<MediaTrack>> tracks() const = 0;
    QList<std::shared_ptr<MediaTrack>> audioTracks() const { return ofKind(QStringLiteral("audio")); }
    QList<std::shared_ptr<MediaTrack>> videoTracks() const { return ofKind(QStringLiteral("video")); }
    virtual void dispose() = 0;

private:
    QList<std::shared_ptr<MediaTrack>> ofKind(const QString &kind) const
    {
        QList<std::shared_ptr<MediaTrack>> out;
        for (const auto &t : tracks())
            if (t->kind() == kind) out.append(t);
        return out;
    }
};

// The W3C connection states.
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

struct IceCandidate {
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

class PeerConnection : public QObject {
    Q_OBJECT
public:
    virtual void addTrack(const std::shared_ptr<MediaTrack> &track, const std::shared_ptr<MediaStream> &stream) = 0;
    virtual QCoro::Task<QString> createOffer() = 0;
    virtual QCoro::Task<QString> createAnswer() = 0;
    virtual QCoro::Task<void> setLocalDescription(QString type, QString sdp) = 0;
    virtual QCoro::Task<void> setRemoteDescription(QString type, QString sdp) = 0;
    virtual bool hasRemoteDescription() const = 0;
    virtual QCoro::Task<void> addIceCandidate(IceCandidate candidate) = 0;
    virtual PeerConnectionState connectionState() const = 0;
    // The candidate pair the media uses, "<type> <address:port> ↔ <type> <address:port>" (types
    // host, srflx, prflx, relay); empty until one is chosen or where the engine cannot tell.
    virtual QString selectedPath() const { return {}; }
    virtual void close() = 0;

Q_SIGNALS:
    void iceCandidate(const palvero::ui::IceCandidate &candidate);
    // A remote track arrived; `stream` is the stream it belongs to (may be null).
    void track(const QString &kind, std::shared_ptr<palvero::ui::MediaStream> stream);
    void connectionStateChanged(palvero::ui::PeerConnectionState state);
};

// Shows one stream's video in a sink that QML's VideoOutput displays.
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    virtual void initialise() = 0;
    virtual void dispose() = 0;
    virtual void setSource(std::shared_ptr<MediaStream> stream) = 0; // null clears it
    virtual void setVideoSink(QVideoSink *sink) = 0;
};

struct RtcConfiguration {
    QList<Json> iceServers; // {"urls", "username", "credential"} as the bridge hands them out
    QString sdpSemantics = QStringLiteral("unified-plan");
};

struct MediaConstraints {
    bool audio = true;
    bool video = false;
    QString facingMode = QStringLiteral("user");
    int width = 1280;
    int height = 720;
};

class MediaEngine {
public:
    virtual ~MediaEngine() = default;
    virtual QCoro::Task<std::shared_ptr<PeerConnection>> createPeerConnection(RtcConfiguration configuration) = 0;
    virtual QCoro::Task<std::shared_ptr<MediaStream>> getUserMedia(MediaConstraints constraints) = 0;
    virtual QCoro::Task<void> switchCamera(std::shared_ptr<MediaTrack> videoTrack) = 0;
    virtual std::unique_ptr<VideoRenderer> createRenderer() = 0;
};

// The launcher registers the real engine; without one every call fails to set up, in plain words.
void setMediaEngineFactory(std::function<std::unique_ptr<MediaEngine>()> factory);
std::unique_ptr<MediaEngine> createMediaEngine();

} // namespace palvero::ui

Q_DECLARE_METATYPE(palvero::ui::IceCandidate)
Q_DECLARE_METATYPE(palvero::ui::PeerConnectionState)
