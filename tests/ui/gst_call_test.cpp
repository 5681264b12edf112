// Real calls between two nodes in one process: GStreamer's webrtcbin with test sources, SDP and
// ICE through the secure channel, media over loopback, decoded frames in the peer's video sink.
#include "gst_media_engine.h"
#include "node_fixture.h"
#include "ui/call_controller.h"

#include <QVideoFrame>
#include <QVideoSink>

using namespace palvero;
using namespace palvero::test;
using launcher::GstEngineOptions;
using launcher::GstMediaEngine;
using ui::CallController;

namespace {

GstEngineOptions loopbackOptions()
{
    GstEngineOptions o = GstEngineOptions::testSources();
    o.extraLocalAddresses = {QHostAddress::LocalHost};
    o.onlyExtraAddresses = true;
    return o;
}

struct Endpoint {
    GstMediaEngine engine {loopbackOptions()};
    CallController controller;
    QVideoSink remoteSink, localSink;
    int remoteFrames = 0, localFrames = 0;
    QSize remoteSize;
    explicit Endpoint(ChatNode &node) : controller(&node, &engine)
    {
        QObject::connect(&remoteSink, &QVideoSink::videoFrameChanged, [this](const QVideoFrame &f) {
            if (!f.isValid()) return;
            ++remoteFrames;
            remoteSize = f.size();
        });
        QObject::connect(&localSink, &QVideoSink::videoFrameChanged, [this](const QVideoFrame &f) {
            if (f.isValid()) ++localFrames;
        });
        controller.setRemoteSink(&remoteSink);
        controller.setLocalSink(&localSink);
    }
};

struct GstPair {
    quint16 off = privateDiscoveryPort();
    NodeBox a {"A", off, false}, b {"B", off, false};
    std::unique_ptr<Endpoint> ea = std::make_unique<Endpoint>(*a.node);
    std::unique_ptr<Endpoint> eb = std::make_unique<Endpoint>(*b.node);
    GstPair()
    {
        run(b.node->connectTo("127.0.0.1", a.node->port()));
        EXPECT_TRUE(waitFor([&] { return a.node->peer(b.id()) && a.node->peer(b.id())->connected(); }));
    }
    ~GstPair()
    {
        ea.reset();
        eb.reset();
    }
    // A calls, B answers, and the media of both sides connects.
    bool connect(bool video)
    {
        ea->controller.startCall(b.id(), video);
        if (!waitFor([&] { return eb->controller.view() == "incoming"; }, 10000)) return false;
        eb->controller.accept();
        return waitFor([&] {
            auto ca = a.node->currentCall(), cb = b.node->currentCall();
            return ca && cb && ca->connectedAt && cb->connectedAt;
        }, 20000);
    }
    static QString lastText(ChatNode &n, const QString &conv)
    {
        const auto items = n.messages(conv);
        return items.isEmpty() || !items.last().text ? QString() : *items.last().text;
    }
};

class GstCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString missing;
        if (!GstMediaEngine::available(&missing)) GTEST_SKIP() << "GStreamer elements missing: " << missing.toStdString();
    }
};

TEST_F(GstCall, VideoCallConnectsShowsFramesAndTearsDown)
{
    GstPair p;
    ASSERT_TRUE(p.connect(true));
    // Decoded frames of the other side's test pattern reach each side's sink, and the previews show.
    ASSERT_TRUE(waitFor([&] { return p.ea->remoteFrames > 5 && p.eb->remoteFrames > 5; }, 20000));
    EXPECT_EQ(p.ea->remoteSize, QSize(640, 480));
    EXPECT_GT(p.ea->localFrames, 0);
    EXPECT_TRUE(p.ea->controller.remoteVideo());
    EXPECT_TRUE(p.eb->controller.remoteVideo());

    // Toggles reach the other side as call-state.
    p.ea->controller.toggleCamera();
    ASSERT_TRUE(waitFor([&] { return !p.eb->controller.peerCameraOn(); }));
    EXPECT_EQ(p.eb->controller.peerOff(), "Đã tắt camera");
    p.ea->controller.toggleMic();
    ASSERT_TRUE(waitFor([&] { return p.eb->controller.peerOff() == "Đang tắt tiếng và tắt camera"; }));
    p.ea->controller.toggleCamera();
    p.ea->controller.toggleMic();
    ASSERT_TRUE(waitFor([&] { return p.eb->controller.peerOff().isEmpty(); }));

    p.eb->controller.hangUp();
    ASSERT_TRUE(waitFor([&] { return !p.ea->controller.inCall() && !p.eb->controller.inCall(); }));
    ASSERT_TRUE(waitFor([&] { return p.ea->controller.idle() && p.eb->controller.idle(); }));
    EXPECT_FALSE(p.ea->controller.peerConnection());
    EXPECT_FALSE(p.eb->controller.localStream());
    EXPECT_TRUE(GstPair::lastText(*p.a.node, p.b.id()).startsWith("Cuộc gọi video · "));
    EXPECT_TRUE(GstPair::lastText(*p.b.node, p.a.id()).endsWith(" giây"));
}

TEST_F(GstCall, EndingBeforeTheMediaConnectsReleasesEverything)
{
    // The caller's capture runs into a peer connection that holds its data until negotiation
    // ends; taking it down then must not wait for that data forever.
    for (const bool callerEnds : {false, true}) {
        SCOPED_TRACE(callerEnds ? "the caller gives up" : "the callee declines");
        GstPair p;
        p.ea->controller.startCall(p.b.id(), true);
        ASSERT_TRUE(waitFor([&] { return p.eb->controller.view() == "incoming"; }, 10000));
        waitFor([] { return false; }, 500); // the caller's capture is running by now
        if (callerEnds) p.ea->controller.hangUp();
        else p.eb->controller.decline();
        ASSERT_TRUE(waitFor([&] { return !p.ea->controller.inCall() && !p.eb->controller.inCall(); }));
        ASSERT_TRUE(waitFor([&] { return p.ea->controller.idle() && !p.ea->controller.peerConnection(); }));
        EXPECT_FALSE(p.ea->controller.localStream());
    }
}

TEST_F(GstCall, AudioCallConnectsWithoutVideo)
{
    GstPair p;
    ASSERT_TRUE(p.connect(false));
    // The peer learns that this side has no camera on.
    ASSERT_TRUE(waitFor([&] { return !p.eb->controller.peerCameraOn(); }));
    EXPECT_FALSE(p.ea->controller.remoteVideo());
    EXPECT_EQ(p.ea->remoteFrames, 0);
    p.ea->controller.hangUp();
    ASSERT_TRUE(waitFor([&] { return !p.ea->controller.inCall() && !p.eb->controller.inCall(); }));
    EXPECT_TRUE(GstPair::lastText(*p.b.node, p.a.id()).startsWith("Cuộc gọi thoại · "));
}

} // namespace
