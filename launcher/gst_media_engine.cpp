#include "gst_media_engine.h"

#include "base/app_log.h"
#include "base/async.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>
#include <nlohmann/json.hpp>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace palvero::launcher {

using ui::IceCandidate;
using ui::MediaStream;
using ui::MediaTrack;
using ui::PeerConnectionState;

namespace {

// Everything GStreamer reports from its own threads reaches Qt through here.
template<typename F>
void onQtThread(QObject *context, F f)
{
    // The call is queued even when the caller is already on the Qt thread, so f runs later from
    // the event loop. Qt drops it if the context object is destroyed first; with a null context
    // the application object takes that place.
    QMetaObject::invokeMethod(context ? context : QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

std::runtime_error failure(const QString &what) { return std::runtime_error(what.toStdString()); }

// The newest frame of one stream, delivered on the Qt thread to whichever sink shows it. Frames
// that come faster than the window takes them replace each other instead of queueing up.
class FrameHub : public QObject {
public:
    QPointer<QVideoSink> sink; // Qt thread only
    std::atomic<int> delivered {0};

    void offer(QVideoFrame frame)
    {
        {
            QMutexLocker lock(&_mutex);
            _latest = std::move(frame);
            // A delivery is already waiting and will pick up the frame just stored. If A, B and C
            // arrive before the event loop runs, one call is queued and it shows C.
            if (_queued) return;
            _queued = true;
        }
        QMetaObject::invokeMethod(this, [this] { _deliver(); }, Qt::QueuedConnection);
    }
    void clear()
    {
        if (sink) sink->setVideoFrame(QVideoFrame());
    }

private:
    // Takes the frame and resets _queued under one lock, so a frame offered right afterwards books
    // a new delivery instead of being left behind. The sink is used after the lock is gone, which
    // keeps a slow one from holding up the streaming thread.
    void _deliver()
    {
        QVideoFrame frame;
        {
            QMutexLocker lock(&_mutex);
            frame = std::move(_latest);
            _latest = QVideoFrame();
            _queued = false;
        }
        if (!frame.isValid()) return;
        ++delivered;
        if (sink) sink->setVideoFrame(frame);
    }
    QMutex _mutex;
    QVideoFrame _latest;
    bool _queued = false;
};

// The hub is moved to the application's thread so that the queued _deliver runs there even when
// the hub is made on another one.
std::shared_ptr<FrameHub> makeHub()
{
    // Made and deleted on the Qt thread, whichever thread lets go of it last.
    auto *hub = new FrameHub;
    if (QCoreApplication::instance()) hub->moveToThread(QCoreApplication::instance()->thread());
    return std::shared_ptr<FrameHub>(hub, [](FrameHub *h) { h->deleteLater(); });
}

// Copies the picture into a QVideoFrame, so the GStreamer buffer can be given back at once. A
// sample that is missing or can't be mapped is skipped, and GST_FLOW_OK is still returned so that
// the stream goes on.
GstFlowReturn onSample(GstAppSink *sink, gpointer data)
{
    auto &hub = *static_cast<std::shared_ptr<FrameHub> *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    GstVideoInfo info;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
        const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        QVideoFrame frame(QVideoFrameFormat(QSize(w, h), QVideoFrameFormat::Format_RGBA8888));
        if (frame.map(QVideoFrame::WriteOnly)) {
            // The two sides may pad their lines differently, so a line is copied up to the shorter
            // stride and each side steps by its own. At 640 pixels an RGBA line without padding is
            // 2560 bytes. The size test stops the loop at the last line that lies fully inside the
            // buffer.
            const int row = std::min(stride, frame.bytesPerLine(0));
            for (int y = 0; y < h && gsize((y + 1) * stride) <= map.size; ++y)
                std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), map.data + y * stride, size_t(row));
            frame.unmap();
            hub->offer(std::move(frame));
        }
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void attachHub(GstElement *appsink, const std::shared_ptr<FrameHub> &hub)
{
    GstAppSinkCallbacks callbacks {};
    callbacks.new_sample = onSample;
    // The appsink gets a heap copy of the shared pointer, which keeps the hub alive as long as
    // frames can arrive; the destroy callback deletes that copy when the sink drops its callbacks.
    gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &callbacks, new std::shared_ptr<FrameHub>(hub),
                               [](gpointer p) { delete static_cast<std::shared_ptr<FrameHub> *>(p); });
}

// Returns a bin whose reference is still floating: the caller sinks it, or gst_bin_add does. FALSE
// stops GStreamer from exposing unlinked pads itself, so callers add the ghost pads they need.
GstElement *parseBin(const QString &description)
{
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(description.toUtf8().constData(), FALSE, &error);
    if (!bin) {
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("?");
        if (error) g_error_free(error);
        throw failure(QStringLiteral("không dựng được luồng media: ") + text);
    }
    // A bin can come back together with an error for a problem the parser got past, so the error
    // is freed here as well.
    if (error) g_error_free(error);
    // Bins join a playing pipeline; a sink of theirs that waits for its first buffer must not
    // pause the whole call meanwhile.
    g_object_set(bin, "async-handling", TRUE, nullptr);
    return bin;
}

// Exposes a pad of an inner element on the bin under a new name. The element and its pad must
// exist in the bin. Both lookups return references, released here because the ghost pad keeps its
// own hold on the target.
void ghost(GstElement *bin, const char *element, const char *pad, const char *name)
{
    GstElement *e = gst_bin_get_by_name(GST_BIN(bin), element);
    GstPad *target = gst_element_get_static_pad(e, pad);
    gst_element_add_pad(bin, gst_ghost_pad_new(name, target));
    gst_object_unref(target);
    gst_object_unref(e);
}

// The caller owns a reference on each device and gives it back with release(): g_list_free frees
// the list nodes and leaves the devices. A monitor that does not start gives an empty list.
QList<GstDevice *> cameras()
{
    QList<GstDevice *> out;
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    if (gst_device_monitor_start(monitor)) {
        GList *devices = gst_device_monitor_get_devices(monitor);
        for (GList *d = devices; d; d = d->next) out.append(GST_DEVICE(d->data));
        g_list_free(devices);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return out;
}

void release(QList<GstDevice *> &devices)
{
    for (GstDevice *d : devices) gst_object_unref(d);
    devices.clear();
}

// ---- Streams and tracks

class GstStream : public MediaStream {
public:
    std::shared_ptr<FrameHub> hub = makeHub();
};

class LocalStream;

class LocalTrack : public MediaTrack {
public:
    std::function<void()> nextCamera; // video tracks from a system camera
    // The track holds its own reference on the volume or valve element, so the element stays valid
    // after the stream has let go of its bin.
    LocalTrack(QString kind, GstElement *control) : _kind(std::move(kind)), _control(GST_ELEMENT(gst_object_ref(control))) {}
    ~LocalTrack() override { gst_object_unref(_control); }
    QString kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool on) override
    {
        // The wish is stored as given, but a stopped track stays silent: after stop(),
        // setEnabled(true) makes enabled() true while on && !_stopped is false, so mute or drop
        // remains TRUE.
        _enabled = on;
        // Audio is muted; video stops flowing (the preview branch is before the valve).
        if (_kind == QLatin1String("audio"))
            g_object_set(_control, "mute", on && !_stopped ? FALSE : TRUE, nullptr);
        else
            g_object_set(_control, "drop", on && !_stopped ? FALSE : TRUE, nullptr);
    }
    void stop() override
    {
        _stopped = true;
        setEnabled(_enabled);
    }

private:
    QString _kind;
    GstElement *_control;
    bool _enabled = true, _stopped = false;
};

class LocalStream : public GstStream {
public:
    GstElement *bin = nullptr; // owned until it joins a pipeline
    // Once true, the pipeline holds a second reference on bin, and dispose() must leave its state
    // alone.
    bool inPipeline = false;
    QString device;            // the camera in use, by its display name
    QList<std::shared_ptr<MediaTrack>> list;

    ~LocalStream() override { dispose(); }

    // Replaces the camera by the next one the system lists.
    void useNextCamera()
    {
        if (!bin) return;
        QList<GstDevice *> found = cameras();
        int current = -1;
        for (int i = 0; i < found.size(); ++i) {
            gchar *name = gst_device_get_display_name(found[i]);
            if (device == QString::fromUtf8(name)) current = i;
            g_free(name);
        }
        if (found.size() < 2) {
            release(found);
            return;
        }
        // Wraps around: the second of two cameras has current = 1, so (1 + 1) % 2 gives the first.
        // A camera that is no longer listed leaves current at -1, and the choice falls on index 0.
        GstDevice *next = found[(current + 1) % found.size()];
        GstElement *fresh = gst_device_create_element(next, nullptr);
        gchar *name = gst_device_get_display_name(next);
        const QString nextName = QString::fromUtf8(name);
        g_free(name);
        release(found);
        // The old source is still untouched here, so when the next camera gives no element the
        // current one keeps running.
        if (!fresh) return;
        GstElement *old = gst_bin_get_by_name(GST_BIN(bin), "vsrc");
        GstElement *head = gst_bin_get_by_name(GST_BIN(bin), "vhead");
        if (old) {
            gst_element_set_state(old, GST_STATE_NULL);
            gst_element_unlink(old, head);
            gst_bin_remove(GST_BIN(bin), old);
            gst_object_unref(old);
        }
        // The next switch looks up vsrc again, so the new source needs that name. It is free at
        // this point because the old source has left the bin, and a bin refuses two children with
        // the same name.
        gst_object_set_name(GST_OBJECT(fresh), "vsrc");
        gst_bin_add(GST_BIN(bin), fresh);
        gst_element_link(fresh, head);
        // Linked first, started second: a source that pushes data while unlinked stops with a
        // not-linked error.
        gst_element_sync_state_with_parent(fresh);
        gst_object_unref(head);
        device = nextName;
    }
    QList<std::shared_ptr<MediaTrack>> tracks() const override { return list; }
    void dispose() override
    {
        if (!bin) return;
        // Inside a pipeline the bin stops with it: stopping it alone while its data waits at the
        // peer connection's blocked inputs (a call not yet connected) would wait forever.
        if (!inPipeline) gst_element_set_state(bin, GST_STATE_NULL);
        gst_object_unref(bin);
        bin = nullptr;
    }
};

// Stands for what the other side sends. There is no element to switch here, so enabling and
// stopping have no effect.
class RemoteTrack : public MediaTrack {
public:
    explicit RemoteTrack(QString kind) : _kind(std::move(kind)) {}
    QString kind() const override { return _kind; }
    bool enabled() const override { return true; }
    void setEnabled(bool) override {}
    void stop() override {}

private:
    QString _kind;
};

class RemoteStream : public GstStream {
public:
    QList<std::shared_ptr<MediaTrack>> list;
    QList<std::shared_ptr<MediaTrack>> tracks() const override { return list; }
    void dispose() override {}
};

// ---- Renderer

class GstRenderer : public ui::VideoRenderer {
public:
    void initialise() override {}
    void dispose() override { setSource(nullptr); }
    // Moves the sink from the old hub to the new one. The old hub is blanked and detached first,
    // otherwise its frames would go on being drawn over the new stream. A null stream, or one not
    // made by this engine, leaves the sink blank.
    void setSource(std::shared_ptr<MediaStream> stream) override
    {
        if (_hub) {
            _hub->clear();
            _hub->sink = nullptr;
        }
        auto *s = dynamic_cast<GstStream *>(stream.get());
        _hub = s ? s->hub : nullptr;
        if (_hub) _hub->sink = _sink;
        else if (_sink) _sink->setVideoFrame(QVideoFrame());
    }
    // Sink and stream may come in either order: a sink set first is passed on by setSource, and
    // one set later goes straight to the current hub.
    void setVideoSink(QVideoSink *sink) override
    {
        _sink = sink;
        if (_hub) _hub->sink = sink;
    }

private:
    std::shared_ptr<FrameHub> _hub;
    QPointer<QVideoSink> _sink;
};

// ---- Peer connection

QCoro::Task<GstStructure *> awaitPromise(const std::function<void(GstPromise *)> &start)
{
    // The reply comes on a GStreamer thread; a copy of it is handed to the Qt thread.
    Shared<std::shared_ptr<GstStructure>> result;
    auto *slot = new Shared<std::shared_ptr<GstStructure>>(result);
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer data) {
            auto *s = static_cast<Shared<std::shared_ptr<GstStructure>> *>(data);
            // A promise that was interrupted or expired has no reply; that is passed on as an
            // empty pointer, so the waiting coroutine still wakes.
            const GstStructure *reply = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
            std::shared_ptr<GstStructure> copy(reply ? gst_structure_copy(reply) : nullptr, [](GstStructure *r) {
                if (r) gst_structure_free(r);
            });
            // Copied out of the slot, because the slot may be deleted before the queued call runs.
            Shared<std::shared_ptr<GstStructure>> target = *s;
            onQtThread(nullptr, [target, copy]() mutable { target.succeed(copy); });
        },
        slot, [](gpointer data) { delete static_cast<Shared<std::shared_ptr<GstStructure>> *>(data); });
    // A QCoro task runs at once up to its first suspension, so start is used while the caller's
    // temporary function still exists. Code after the co_await must not touch start.
    start(promise);
    gst_promise_unref(promise);
    QCoro::Task<std::shared_ptr<GstStructure>> waiting = result.wait();
    const std::shared_ptr<GstStructure> reply = co_await waiting;
    if (reply && gst_structure_has_field(reply.get(), "error")) {
        GError *error = nullptr;
        gst_structure_get(reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("?");
        if (error) g_error_free(error);
        throw failure(text);
    }
    // The caller owns this copy and frees it; null means that no structure came back.
    co_return reply ? gst_structure_copy(reply.get()) : nullptr;
}

// Every address of an interface that is up, in the agent's own order (private ones last). The
// agent on its own gathers only on interfaces the kernel reports as running, and that flag follows
// a link coming up by up to a second, while the node's channel already works over the link: a call
// placed then had no local candidate at all and never connected.
QList<NiceAddress> upInterfaceAddresses()
{
    QList<NiceAddress> privateOnes, others;
    ifaddrs *all = nullptr;
    if (::getifaddrs(&all) != 0) return {};
    for (const ifaddrs *i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
        NiceAddress address;
        nice_address_init(&address);
        nice_address_set_from_sockaddr(&address, i->ifa_addr);
        QList<NiceAddress> &into = nice_address_is_private(&address) ? privateOnes : others;
        const auto same = [&](const NiceAddress &a) { return nice_address_equal(&a, &address); };
        if (std::none_of(privateOnes.begin(), privateOnes.end(), same) && std::none_of(others.begin(), others.end(), same))
            into << address;
    }
    ::freeifaddrs(all);
    return others + privateOnes;
}

PeerConnectionState stateFrom(int value)
{
    switch (value) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerConnectionState::Closed;
    default: return PeerConnectionState::New;
    }
}

// "relay 10.1.2.3:50000": the candidate's type as SDP names it, and its address.
QString describeCandidate(const NiceCandidate *c)
{
    static const char *const types[] = {"host", "srflx", "prflx", "relay"};
    char address[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c->addr, address);
    const char *type = unsigned(c->type) < std::size(types) ? types[c->type] : "?";
    return QStringLiteral("%1 %2:%3").arg(QLatin1String(type), QLatin1String(address)).arg(nice_address_get_port(&c->addr));
}

class GstPeerConnection : public ui::PeerConnection {
public:
    GstPeerConnection(const ui::RtcConfiguration &configuration, const GstEngineOptions &options) : _options(options)
    {
        _webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!_webrtc) throw failure(QStringLiteral("thiếu webrtcbin"));
        _pipeline = gst_pipeline_new(nullptr);
        gst_bin_add(GST_BIN(_pipeline), _webrtc);
        gst_util_set_object_arg(G_OBJECT(_webrtc), "bundle-policy", "max-bundle");
        _applyIceServers(configuration.iceServers);
        _addLocalAddresses();

        g_signal_connect(_webrtc, "on-ice-candidate", G_CALLBACK((+[](GstElement *, guint idx, gchar *cand, gpointer self) {
                             auto *pc = static_cast<GstPeerConnection *>(self);
                             IceCandidate c {QString::fromUtf8(cand), std::nullopt, int(idx)};
                             QPointer<GstPeerConnection> p(pc);
                             onQtThread(pc, [p, c] {
                                 if (p && !p->_closed) Q_EMIT p->iceCandidate(c);
                             });
                         })),
                         this);
        g_signal_connect(_webrtc, "notify::connection-state", G_CALLBACK((+[](GstElement *e, GParamSpec *, gpointer self) {
                             auto *pc = static_cast<GstPeerConnection *>(self);
                             int value = 0;
                             g_object_get(e, "connection-state", &value, nullptr);
                             pc->_state = stateFrom(value);
                             QPointer<GstPeerConnection> p(pc);
                             const PeerConnectionState s = stateFrom(value);
                             onQtThread(pc, [p, s] {
                                 if (p && !p->_closed) Q_EMIT p->connectionStateChanged(s);
                             });
                         })),
                         this);
        g_signal_connect(_webrtc, "pad-added", G_CALLBACK((+[](GstElement *, GstPad *pad, gpointer self) {
                             static_cast<GstPeerConnection *>(self)->_onIncomingPad(pad);
                         })),
                         this);
        GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(_pipeline));
        gst_bus_set_sync_handler(bus, [](GstBus *, GstMessage *m, gpointer pipeline) -> GstBusSyncReply {
            if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_LATENCY) {
                // Elements join while the pipeline plays: without this, the jitter buffers
                // never learn the latency and hold every packet.
                auto *held = GST_ELEMENT(gst_object_ref(pipeline));
                onQtThread(nullptr, [held] {
                    gst_bin_recalculate_latency(GST_BIN(held));
                    gst_object_unref(held);
                });
            } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
                GError *error = nullptr;
                gst_message_parse_error(m, &error, nullptr);
                const QString text = QStringLiteral("Lỗi media (%1): %2").arg(QString::fromUtf8(GST_OBJECT_NAME(m->src)),
                                                                             QString::fromUtf8(error ? error->message : "?"));
                if (error) g_error_free(error);
                onQtThread(nullptr, [text] { qCWarning(lcMedia).noquote() << text; });
            }
            return GST_BUS_DROP;
        }, _pipeline, nullptr);
        gst_object_unref(bus);
        gst_element_set_state(_pipeline, GST_STATE_PLAYING);
        _remote = std::make_shared<RemoteStream>();
    }
    ~GstPeerConnection() override { close(); }

    void addTrack(const std::shared_ptr<MediaTrack> &track, const std::shared_ptr<MediaStream> &stream) override
    {
        auto *local = dynamic_cast<LocalStream *>(stream.get());
        if (_closed || !local || !local->bin) return;
        if (!local->inPipeline) {
            gst_bin_add(GST_BIN(_pipeline), local->bin); // takes a reference of its own
            local->inPipeline = true;
            _streams.append(stream);
        }
        const bool video = track->kind() == QLatin1String("video");
        GstPad *out = gst_element_get_static_pad(local->bin, video ? "video" : "audio");
        if (!out) return;
        GstPad *in = gst_element_request_pad_simple(_webrtc, "sink_%u");
        if (gst_pad_link(out, in) != GST_PAD_LINK_OK) qCWarning(lcMedia).noquote() << QStringLiteral("Không nối được luồng %1 vào cuộc gọi").arg(track->kind());
        gst_object_unref(in);
        gst_object_unref(out);
    }

    QCoro::Task<QString> createOffer() override { return _describe("create-offer", "offer"); }
    QCoro::Task<QString> createAnswer() override { return _describe("create-answer", "answer"); }

    // The capture starts once every track is linked: a branch that runs unlinked stops for good.
    void _startStreams()
    {
        // Runs before each description is made or set; syncing a bin that already has the
        // pipeline's state changes nothing.
        for (const auto &s : _streams)
            if (auto *local = dynamic_cast<LocalStream *>(s.get()); local && local->bin) gst_element_sync_state_with_parent(local->bin);
    }

    QCoro::Task<void> setLocalDescription(QString type, QString sdp) override
    {
        QCoro::Task<void> setting = _setDescription("set-local-description", type, sdp);
        co_await setting;
    }
    QCoro::Task<void> setRemoteDescription(QString type, QString sdp) override
    {
        QCoro::Task<void> setting = _setDescription("set-remote-description", type, sdp);
        co_await setting;
        _hasRemote = true;
    }
    bool hasRemoteDescription() const override { return _hasRemote; }
    QCoro::Task<void> addIceCandidate(IceCandidate c) override
    {
        if (_closed) co_return;
        QString line = c.candidate;
        if (line.startsWith(QLatin1String("a="))) line = line.mid(2);
        // With one bundled transport every line index reaches the same agent.
        g_signal_emit_by_name(_webrtc, "add-ice-candidate", guint(c.sdpMLineIndex.value_or(0)), line.toUtf8().constData());
        co_return;
    }
    PeerConnectionState connectionState() const override { return _closed ? PeerConnectionState::Closed : _state.load(); }
    QString selectedPath() const override
    {
        QMutexLocker lock(&_path->mutex);
        return _path->text;
    }

    void close() override
    {
        if (_closed) return;
        _closed = true;
        g_signal_handlers_disconnect_by_data(_webrtc, this);
        if (_agent) {
            g_signal_handler_disconnect(_agent, _pairHandler);
            g_object_unref(_agent);
            _agent = nullptr;
        }
        gst_element_set_state(_pipeline, GST_STATE_NULL);
        for (const auto &s : _streams)
            if (auto *local = dynamic_cast<LocalStream *>(s.get())) local->dispose();
        _streams.clear();
        gst_object_unref(_pipeline);
        _pipeline = nullptr;
        _webrtc = nullptr;
    }

private:
    // signal and field have to stay valid across the suspension; both callers pass string
    // literals.
    QCoro::Task<QString> _describe(const char *signal, const char *field)
    {
        if (_closed) throw failure(QStringLiteral("cuộc gọi đã đóng"));
        _startStreams();
        GstElement *webrtc = _webrtc;
        QCoro::Task<GstStructure *> waiting = awaitPromise([webrtc, signal](GstPromise *p) {
            g_signal_emit_by_name(webrtc, signal, nullptr, gst_promise_ref(p));
        });
        GstStructure *reply = co_await waiting;
        GstWebRTCSessionDescription *description = nullptr;
        if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        // description is a copy made by gst_structure_get, so the reply can be freed before it is
        // used.
        if (reply) gst_structure_free(reply);
        if (!description) throw failure(QStringLiteral("không tạo được %1").arg(QString::fromLatin1(field)));
        gchar *text = gst_sdp_message_as_text(description->sdp);
        const QString sdp = QString::fromUtf8(text);
        g_free(text);
        gst_webrtc_session_description_free(description);
        co_return sdp;
    }

    QCoro::Task<void> _setDescription(const char *signal, QString type, QString sdp)
    {
        if (_closed) throw failure(QStringLiteral("cuộc gọi đã đóng"));
        _startStreams();
        GstSDPMessage *message = nullptr;
        if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK || !message)
            throw failure(QStringLiteral("SDP không hợp lệ"));
        // Any type other than offer is handled as an answer.
        const GstWebRTCSDPType kind = type == QLatin1String("offer") ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
        // The description takes over message, so freeing the description frees both.
        GstWebRTCSessionDescription *description = gst_webrtc_session_description_new(kind, message);
        GstElement *webrtc = _webrtc;
        QCoro::Task<GstStructure *> waiting = awaitPromise([webrtc, signal, description](GstPromise *p) {
            g_signal_emit_by_name(webrtc, signal, description, gst_promise_ref(p));
        });
        // The error is held until the description is freed, so success and failure share one
        // cleanup.
        std::exception_ptr error;
        try {
            GstStructure *reply = co_await waiting;
            if (reply) gst_structure_free(reply);
        } catch (...) {
            error = std::current_exception();
        }
        gst_webrtc_session_description_free(description);
        if (error) std::rethrow_exception(error);
    }

    // Turns the server list, where urls is a string or an array of strings, into webrtcbin's
    // settings. Entries that are not objects, and URLs without a colon or with another scheme, are
    // skipped.
    void _applyIceServers(const QList<Json> &servers)
    {
        bool stunSet = false;
        for (const Json &server : servers) {
            if (!server.is_object()) continue;
            QStringList urls;
            const auto u = server.find("urls");
            if (u != server.end() && u->is_string()) urls << toQString(*u);
            if (u != server.end() && u->is_array())
                for (const Json &x : *u)
                    if (x.is_string()) urls << toQString(x);
            const QString user = jsonText(server, "username").value_or(QString());
            const QString secret = jsonText(server, "credential").value_or(QString());
            for (const QString &url : urls) {
                const int colon = url.indexOf(u':');
                if (colon < 0) continue;
                const QString scheme = url.left(colon).toLower();
                QString rest = url.mid(colon + 1);
                if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
                // webrtcbin has a single stun-server property, so the first STUN URL wins; TURN
                // servers are added one by one through a signal.
                if (scheme == QLatin1String("stun") && !stunSet) {
                    g_object_set(_webrtc, "stun-server", ("stun://" + rest).toUtf8().constData(), nullptr);
                    stunSet = true;
                } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
                    // Percent-encoding protects the separators: a user name a:b becomes a%3Ab, so
                    // its colon is not taken for the one before the credential.
                    const QString auth = QString::fromLatin1(QUrl::toPercentEncoding(user)) + u':'
                                         + QString::fromLatin1(QUrl::toPercentEncoding(secret));
                    gboolean added = FALSE;
                    g_signal_emit_by_name(_webrtc, "add-turn-server", (scheme + "://" + auth + u'@' + rest).toUtf8().constData(), &added);
                }
            }
        }
    }

    void _addLocalAddresses()
    {
        GObject *ice = nullptr;
        g_object_get(_webrtc, "ice-agent", &ice, nullptr);
        if (!ice) return;
        NiceAgent *agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // Once any address is given the agent uses only the given ones.
            QList<NiceAddress> addresses;
            if (!_options.onlyExtraAddresses) addresses = upInterfaceAddresses();
            for (const QHostAddress &a : _options.extraLocalAddresses) {
                NiceAddress address;
                nice_address_init(&address);
                if (nice_address_set_from_string(&address, a.toString().toUtf8().constData())) addresses << address;
            }
            for (NiceAddress &address : addresses) nice_agent_add_local_address(agent, &address);
            _watchSelectedPair(agent);
            g_object_unref(agent);
        }
        g_object_unref(ice);
    }

    // The pair ICE settles on says whether the media runs direct or through a TURN relay: kept
    // for selectedPath() and logged, since "the call connects but sounds bad" starts there.
    void _watchSelectedPair(NiceAgent *agent)
    {
        using Handler = void (*)(NiceAgent *, guint, guint, NiceCandidate *, NiceCandidate *, gpointer);
        const Handler onPair = [](NiceAgent *, guint, guint component, NiceCandidate *local, NiceCandidate *remote, gpointer data) {
            if (component != 1 || !local || !remote) return;
            auto *self = static_cast<std::shared_ptr<SelectedPath> *>(data);
            const QString path = describeCandidate(local) + QStringLiteral(" ↔ ") + describeCandidate(remote);
            {
                QMutexLocker lock(&(*self)->mutex);
                (*self)->text = path;
            }
            onQtThread(nullptr, [path] { qCInfo(lcMedia).noquote() << QStringLiteral("Cuộc gọi đi qua: %1").arg(path); });
        };
        // The handler may still run on the agent's thread after close(): it holds the path, not this.
        _agent = NICE_AGENT(g_object_ref(agent));
        _pairHandler = g_signal_connect_data(agent, "new-selected-pair-full", G_CALLBACK(onPair), new std::shared_ptr<SelectedPath>(_path),
                                             [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<SelectedPath> *>(data); },
                                             GConnectFlags(0));
    }

    // A decoded remote stream goes to a frame sink (video) or the speaker (audio).
    void _onIncomingPad(GstPad *pad)
    {
        // pad-added also fires for the sink pads that addTrack requests; incoming media comes on
        // source pads.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        GstElement *decode = gst_element_factory_make("decodebin", nullptr);
        g_signal_connect(decode, "pad-added", G_CALLBACK((+[](GstElement *, GstPad *decoded, gpointer self) {
                             static_cast<GstPeerConnection *>(self)->_onDecodedPad(decoded);
                         })),
                         this);
        gst_bin_add(GST_BIN(_pipeline), decode);
        // decodebin adds its output pads later, once it has recognised the stream, so the second
        // half is built in _onDecodedPad.
        gst_element_sync_state_with_parent(decode);
        GstPad *sink = gst_element_get_static_pad(decode, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
    }

    void _onDecodedPad(GstPad *pad)
    {
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure *structure = caps && !gst_caps_is_empty(caps) ? gst_caps_get_structure(caps, 0) : nullptr;
        const QString name = structure ? QString::fromUtf8(gst_structure_get_name(structure)) : QString();
        if (caps) gst_caps_unref(caps);
        const bool video = name.startsWith(QLatin1String("video/"));
        if (!video && !name.startsWith(QLatin1String("audio/"))) return;
        GstElement *bin = nullptr;
        try {
            bin = parseBin(video ? QStringLiteral("queue name=first ! videoconvert ! video/x-raw,format=RGBA ! appsink name=frames sync=false async=false max-buffers=1 drop=true")
                                 : QStringLiteral("queue name=first ! audioconvert ! audioresample ! ") + _options.audioSink);
        } catch (const std::exception &e) {
            const QString text = QString::fromUtf8(e.what());
            onQtThread(nullptr, [text] { qCWarning(lcMedia).noquote() << text; });
            return;
        }
        GstElement *first = gst_bin_get_by_name(GST_BIN(bin), "first");
        GstPad *target = gst_element_get_static_pad(first, "sink");
        gst_element_add_pad(bin, gst_ghost_pad_new("sink", target));
        gst_object_unref(target);
        gst_object_unref(first);
        if (video) {
            GstElement *frames = gst_bin_get_by_name(GST_BIN(bin), "frames");
            attachHub(frames, _remote->hub);
            gst_object_unref(frames);
        }
        gst_bin_add(GST_BIN(_pipeline), bin);
        gst_element_sync_state_with_parent(bin);
        GstPad *binSink = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, binSink);
        gst_object_unref(binSink);

        const QString kind = video ? QStringLiteral("video") : QStringLiteral("audio");
        QPointer<GstPeerConnection> p(this);
        onQtThread(this, [p, kind] {
            if (!p || p->_closed) return;
            p->_remote->list.append(std::make_shared<RemoteTrack>(kind));
            Q_EMIT p->track(kind, p->_remote);
        });
    }

    GstEngineOptions _options;
    GstElement *_pipeline = nullptr;
    GstElement *_webrtc = nullptr;
    std::shared_ptr<RemoteStream> _remote;
    QList<std::shared_ptr<MediaStream>> _streams;
    std::atomic<PeerConnectionState> _state {PeerConnectionState::New};
    struct SelectedPath {
        QMutex mutex;
        QString text;
    };
    std::shared_ptr<SelectedPath> _path = std::make_shared<SelectedPath>();
    NiceAgent *_agent = nullptr;
    gulong _pairHandler = 0;
    bool _hasRemote = false;
    bool _closed = false;
};

} // namespace

// Generated sound and picture plus a sink that discards audio let a call run with no camera,
// microphone or speaker. A set videoSource makes getUserMedia skip the camera search, and a
// request for 1280x720 is cut to 640x480.
GstEngineOptions GstEngineOptions::testSources()
{
    GstEngineOptions o;
    o.audioSource = QStringLiteral("audiotestsrc is-live=true wave=ticks");
    o.videoSource = QStringLiteral("videotestsrc is-live=true pattern=smpte");
    o.audioSink = QStringLiteral("fakesink sync=false async=false");
    o.maxWidth = 640;
    o.maxHeight = 480;
    return o;
}

namespace {

// GStreamer starts with the first call, not with the program: on a fresh profile its plugin
// scan took more processor time than everything before the first frame.
bool startGstreamer() { return gst_init_check(nullptr, nullptr, nullptr); }

} // namespace

GstMediaEngine::GstMediaEngine(GstEngineOptions options) : _options(std::move(options)) {}

GstMediaEngine::~GstMediaEngine() = default;

bool GstMediaEngine::available(QString *missing)
{
    if (!startGstreamer()) {
        if (missing) *missing = QStringLiteral("gstreamer");
        return false;
    }
    QStringList absent;
    for (const char *name : {"webrtcbin", "nicesrc", "vp8enc", "vp8dec", "opusenc", "opusdec", "rtpvp8pay", "rtpopuspay",
                             "decodebin", "videoconvert", "appsink"}) {
        GstElementFactory *f = gst_element_factory_find(name);
        if (f) gst_object_unref(f);
        else absent << QString::fromLatin1(name);
    }
    if (missing) *missing = absent.join(QStringLiteral(", "));
    return absent.isEmpty();
}

QCoro::Task<std::shared_ptr<ui::PeerConnection>> GstMediaEngine::createPeerConnection(ui::RtcConfiguration configuration)
{
    if (!startGstreamer()) throw failure(QStringLiteral("không khởi động được GStreamer"));
    co_return std::make_shared<GstPeerConnection>(configuration, _options);
}

QCoro::Task<std::shared_ptr<ui::MediaStream>> GstMediaEngine::getUserMedia(ui::MediaConstraints constraints)
{
    if (!startGstreamer()) throw failure(QStringLiteral("không khởi động được GStreamer"));
    const int width = std::min(constraints.width, _options.maxWidth);
    const int height = std::min(constraints.height, _options.maxHeight);
    QString videoSource = _options.videoSource;
    QString device;
    GstElement *camera = nullptr;
    if (constraints.video && videoSource.isEmpty()) {
        QList<GstDevice *> found = cameras();
        if (!found.isEmpty()) {
            camera = gst_device_create_element(found.first(), "vsrc");
            gchar *name = gst_device_get_display_name(found.first());
            device = QString::fromUtf8(name);
            g_free(name);
        }
        release(found);
        // Without a camera the call goes on with sound only.
        if (!camera) constraints.video = false;
    }
    QStringList parts;
    if (constraints.audio)
        parts << _options.audioSource + QStringLiteral(" name=asrc ! audioconvert ! audioresample ! volume name=avol ! audioconvert ! "
                                                       "opusenc ! rtpopuspay pt=97 ! "
                                                       "application/x-rtp,media=audio,encoding-name=OPUS,payload=97,clock-rate=48000 ! "
                                                       "identity name=aout");
    if (constraints.video) {
        const QString head = camera ? QStringLiteral("identity name=vhead") : videoSource + QStringLiteral(" name=vsrc ! identity name=vhead");
        parts << head
                     + QStringLiteral(" ! videoconvert ! videoscale ! videorate ! video/x-raw,width=%1,height=%2,framerate=30/1 ! "
                                      "tee name=vtee vtee. ! queue leaky=downstream max-size-buffers=5 max-size-bytes=0 max-size-time=0 ! "
                                      "valve name=vvalve ! videoconvert ! "
                                      "vp8enc deadline=1 cpu-used=8 end-usage=cbr target-bitrate=1200000 keyframe-max-dist=60 "
                                      "error-resilient=partitions threads=2 ! rtpvp8pay pt=96 picture-id-mode=15-bit ! "
                                      "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000 ! identity name=vout "
                                      "vtee. ! queue leaky=downstream max-size-buffers=1 ! videoconvert ! video/x-raw,format=RGBA ! "
                                      "appsink name=preview sync=false async=false max-buffers=1 drop=true")
                           .arg(width)
                           .arg(height);
    }
    auto stream = std::make_shared<LocalStream>();
    if (parts.isEmpty()) co_return stream;
    try {
        stream->bin = parseBin(parts.join(QLatin1Char(' ')));
    } catch (...) {
        if (camera) gst_object_unref(gst_object_ref_sink(camera));
        throw;
    }
    gst_object_ref_sink(stream->bin);
    stream->device = device;
    if (constraints.audio) {
        ghost(stream->bin, "aout", "src", "audio");
        GstElement *volume = gst_bin_get_by_name(GST_BIN(stream->bin), "avol");
        stream->list << std::make_shared<LocalTrack>(QStringLiteral("audio"), volume);
        gst_object_unref(volume);
    }
    if (constraints.video) {
        if (camera) {
            gst_bin_add(GST_BIN(stream->bin), camera);
            GstElement *head = gst_bin_get_by_name(GST_BIN(stream->bin), "vhead");
            gst_element_link(camera, head);
            gst_object_unref(head);
        }
        ghost(stream->bin, "vout", "src", "video");
        GstElement *valve = gst_bin_get_by_name(GST_BIN(stream->bin), "vvalve");
        auto track = std::make_shared<LocalTrack>(QStringLiteral("video"), valve);
        gst_object_unref(valve);
        if (camera) track->nextCamera = [weak = std::weak_ptr<LocalStream>(stream)] {
            if (auto s = weak.lock()) s->useNextCamera();
        };
        stream->list << track;
        GstElement *preview = gst_bin_get_by_name(GST_BIN(stream->bin), "preview");
        attachHub(preview, stream->hub);
        gst_object_unref(preview);
    }
    co_return stream;
}

QCoro::Task<void> GstMediaEngine::switchCamera(std::shared_ptr<ui::MediaTrack> videoTrack)
{
    auto *track = dynamic_cast<LocalTrack *>(videoTrack.get());
    // Audio tracks and video from a configured source have no nextCamera, and remote tracks fail
    // the cast, so for them this does nothing.
    if (track && track->nextCamera) track->nextCamera();
    co_return;
}

std::unique_ptr<ui::VideoRenderer> GstMediaEngine::createRenderer() { return std::make_unique<GstRenderer>(); }

} // namespace palvero::launcher
