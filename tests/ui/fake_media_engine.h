/*
 * Stands in for the real media engine so call code can run without cameras, codecs or a network.
 * FakeEngine hands out connections and streams and keeps a shared pointer to each, so a test can
 * still inspect them after the code under test has let go. Connections log their negotiation steps
 * in order, while tracks and streams just flip flags for the test to read back. The coroutines
 * finish at once, except that getUserMedia() waits while a gate is set.
 */
#pragma once
// A media engine whose timing the test decides: devices open when the test says so, connection
// states change when the test says so, and everything done to it is recorded.

#include "base/async.h"
#include "ui/media_engine.h"

#include <QStringList>
#include <memory>

namespace palvero::test {

struct FakeTrack : ui::MediaTrack {
    QString k;
    bool on = true, stopped = false;
    explicit FakeTrack(QString kind) : k(std::move(kind)) {}
    QString kind() const override { return k; }
    bool enabled() const override { return on; }
    void setEnabled(bool v) override { on = v; }
    // Leaves `on` as it was, so a test can tell a stopped track from a muted one.
    void stop() override { stopped = true; }
};

struct FakeStream : ui::MediaStream {
    QList<std::shared_ptr<ui::MediaTrack>> list;
    bool disposed = false;
    QList<std::shared_ptr<ui::MediaTrack>> tracks() const override { return list; }
    // Doesn't stop the tracks; each has to be stopped by its own stop().
    void dispose() override { disposed = true; }
};

struct FakePeerConnection : ui::PeerConnection {
    QString name;
    QStringList log;
    std::optional<QString> remote;
    QList<ui::IceCandidate> added;
    ui::PeerConnectionState state = ui::PeerConnectionState::New;
    bool closed = false;
    void addTrack(const std::shared_ptr<ui::MediaTrack> &t, const std::shared_ptr<ui::MediaStream> &) override
    {
        log << "track " + t->kind();
    }
    // The name tells two engines apart: one named "A" offers "v=0 offer from A".
    QCoro::Task<QString> createOffer() override { co_return "v=0 offer from " + name; }
    QCoro::Task<QString> createAnswer() override { co_return "v=0 answer from " + name; }
    // The candidate goes out before this returns, so a directly connected slot runs while the
    // caller is still inside the call.
    QCoro::Task<void> setLocalDescription(QString type, QString sdp) override
    {
        log << "local " + type;
        // A real engine starts gathering here.
        Q_EMIT iceCandidate({"candidate:1 1 UDP 1 127.0.0.1 9 typ host " + name, QStringLiteral("0"), 0});
        co_return;
    }
    QCoro::Task<void> setRemoteDescription(QString type, QString sdp) override
    {
        log << "remote " + type + ": " + sdp;
        // An empty sdp still counts as a remote description, since the optional then holds a
        // value.
        remote = sdp;
        co_return;
    }
    bool hasRemoteDescription() const override { return remote.has_value(); }
    QCoro::Task<void> addIceCandidate(ui::IceCandidate c) override
    {
        added << c;
        co_return;
    }
    ui::PeerConnectionState connectionState() const override { return state; }
    // Neither changes state nor emits anything; a test that wants the state to change calls
    // setState().
    void close() override { closed = true; }
    void setState(ui::PeerConnectionState s)
    {
        // Stored before the signal, so a slot that asks connectionState() already gets the new
        // value.
        state = s;
        Q_EMIT connectionStateChanged(s);
    }
};

struct FakeRenderer : ui::VideoRenderer {
    void initialise() override {}
    void dispose() override {}
    void setSource(std::shared_ptr<ui::MediaStream>) override {}
    void setVideoSink(QVideoSink *) override {}
};

struct FakeEngine : ui::MediaEngine {
    QString name;
    std::vector<std::shared_ptr<FakePeerConnection>> connections;
    std::vector<std::shared_ptr<FakeStream>> streams;
    std::vector<ui::RtcConfiguration> configurations;
    std::optional<Shared<>> devicesGate; // when set, devices open only once it succeeds
    explicit FakeEngine(QString n) : name(std::move(n)) {}

    QCoro::Task<std::shared_ptr<ui::PeerConnection>> createPeerConnection(ui::RtcConfiguration c) override
    {
        configurations.push_back(c);
        auto pc = std::make_shared<FakePeerConnection>();
        pc->name = name;
        connections.push_back(pc);
        co_return pc;
    }
    QCoro::Task<std::shared_ptr<ui::MediaStream>> getUserMedia(ui::MediaConstraints c) override
    {
        auto s = std::make_shared<FakeStream>();
        if (c.audio) s->list << std::make_shared<FakeTrack>("audio");
        if (c.video) s->list << std::make_shared<FakeTrack>("video");
        // Recorded before the wait, so a test can reach the stream while its devices are still
        // "opening".
        streams.push_back(s);
        if (devicesGate) {
            // A copy, because the test may reset or replace devicesGate while this coroutine is
            // suspended.
            const Shared<> gate = *devicesGate;
            QCoro::Task<Unit> waiting = gate.wait();
            co_await waiting;
        }
        co_return s;
    }
    QCoro::Task<void> switchCamera(std::shared_ptr<ui::MediaTrack>) override { co_return; }
    std::unique_ptr<ui::VideoRenderer> createRenderer() override { return std::make_unique<FakeRenderer>(); }
    // The newest connection, still owned by the list; null before the first one is created.
    FakePeerConnection *pc() const { return connections.empty() ? nullptr : connections.back().get(); }
};

} // namespace palvero::test
