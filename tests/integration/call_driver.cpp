// Runs one node with a call controller and the real media engine on test sources, for calls
// between processes and network namespaces. Arguments: profile folder, discovery port, name, and
// "lan" to listen and announce on the real interfaces. Commands on standard input, one per line:
//   wait-peer <id>          prints "peer <id>" once the peer has been heard
//   call <id> <audio|video> starts a call
//   accept                  answers the ringing call (prints "no-call" when none rings)
//   hangup                  ends the current call
//   toggle-mic, toggle-camera
//   state                   prints "state <view> <connected 0|1> <remote frames> <peer mic> <peer cam>"
//   last <id>               prints "last <text of the newest item>"
//   cpu                     prints "cpu <process CPU milliseconds>"
//   path                    prints "path <the candidate pair the media uses>"
//   text <id> <words>       sends a text; prints "sent" (a colleague one wrote to may call)
//   bridge, bridge-peer     as node_driver
//   log                     prints the recent log lines as "log <line>", then "end"
//   quit                    stops the node and exits
// On its own it prints "ringing" when a call rings and "connected <ms>" when the media of the
// call connects, <ms> counted from the local "accept" (or from the start for the caller).
#include "gst_media_engine.h"
#include "base/app_log.h"
#include "node/chat_node.h"
#include "ui/call_controller.h"
#include "driver_main.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

using namespace palvero;
using namespace palvero::test;

namespace {

qint64 cpuMs()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 4) return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const quint16 port = quint16(std::atoi(argv[2]));
    const QString name = QString::fromLocal8Bit(argv[3]);
    const bool lan = argc > 4 && QByteArray(argv[4]) == "lan";
    launcher::GstEngineOptions options = launcher::GstEngineOptions::testSources();
    if (!lan) {
        options.extraLocalAddresses = {QHostAddress(QHostAddress::LocalHost)};
        options.onlyExtraAddresses = true;
    }
    launcher::GstMediaEngine engine(options);
    std::unique_ptr<ChatNode> node;
    std::unique_ptr<ui::CallController> calls;
    QVideoSink remote;
    int frames = 0;
    QObject::connect(&remote, &QVideoSink::videoFrameChanged, [&](const QVideoFrame &f) { frames += f.isValid(); });
    QElapsedTimer since;
    bool reported = false;
    QString lastView;

    QTimer::singleShot(0, [&] { startDriverNode(node, folder, port, name, lan); });
    QTimer poll;
    QStringList waiting;
    poll.start(20);
    // Made with the first command or poll after the node is ready, so no command is dropped.
    const auto haveCalls = [&] {
        if (node && !calls) {
            calls = std::make_unique<ui::CallController>(node.get(), &engine);
            calls->setRemoteSink(&remote);
        }
        return bool(calls);
    };
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!haveCalls()) return;
        for (int i = waiting.size() - 1; i >= 0; --i) {
            auto p = node->peer(waiting[i]);
            if (p && p->port) {
                say("peer " + waiting[i]);
                waiting.removeAt(i);
            }
        }
        const QString view = calls->view();
        if (view == "incoming" && lastView != view) say("ringing");
        lastView = view;
        const auto call = node->currentCall();
        if (call && call->connectedAt && !reported) {
            reported = true;
            say(QString("connected %1").arg(since.isValid() ? since.elapsed() : -1));
        }
        if (!call) reported = false;
    });

    CommandLines commands([&](const QStringList &f) {
        if (!haveCalls()) return;
        if (f[0] == "wait-peer" && f.size() == 2) waiting << f[1];
        if (f[0] == "call" && f.size() == 3) {
            since.start();
            frames = 0;
            calls->startCall(f[1], f[2] == "video");
        }
        if (f[0] == "accept") {
            if (calls->view() != "incoming") {
                say("no-call");
            } else {
                since.start();
                frames = 0;
                calls->accept();
                say("accepting");
            }
        }
        if (f[0] == "hangup") calls->hangUp();
        if (f[0] == "toggle-mic") calls->toggleMic();
        if (f[0] == "toggle-camera") calls->toggleCamera();
        if (f[0] == "state") {
            const auto call = node->currentCall();
            say(QString("state %1 %2 %3 %4 %5 call=%6 pc=%7 pending=%8 idle=%9").arg(calls->view().isEmpty() ? "none" : calls->view())
                    .arg(int(call && call->connectedAt)).arg(frames).arg(int(calls->peerMicOn())).arg(int(calls->peerCameraOn()))
                    .arg(call ? int(call->state) : -1).arg(calls->peerConnection() ? int(calls->peerConnection()->connectionState()) : -1)
                    .arg(calls->pendingCandidates()).arg(int(calls->idle())));
        }
        if (f[0] == "last" && f.size() == 2) {
            const auto items = node->messages(f[1]);
            say("last " + (items.isEmpty() ? QString() : items.last().text.value_or(QString())));
        }
        if (f[0] == "cpu") say(QString("cpu %1").arg(cpuMs()));
        if (f[0] == "path") say("path " + (calls->peerConnection() ? calls->peerConnection()->selectedPath() : QString()));
        if (f[0] == "text" && f.size() >= 3)
            QCoro::connect(node->sendText(f[1], f.mid(2).join(' ')), &app, [](const ChatItem &) { say("sent"); });
        bridgeCommand(*node, f);
        if (f[0] == "log") {
            for (const QString &l : AppLog::recent()) say("log " + l);
            say("end");
        }
        if (f[0] == "quit") {
            calls.reset();
            QCoro::connect(node->stop(), &app, [] { QCoreApplication::quit(); });
        }
    });
    return app.exec();
}
