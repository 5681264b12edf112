// Renders one scene of the root window to a PNG, for looking at the screens under Xvfb:
//   screens <scene> <light|dark> <out.png>
// Scenes: failed, confirm, problem, prompt, prompt-error, toast (dialogs over an empty window;
// the running screens are shot from the real program).
#include "ui/app_state.h"
#include "loop.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>

using namespace palvero;

// Returns 0 once the image is saved, 1 when the window can't be loaded or the image can't be
// saved, and 2 for a wrong argument count. An unknown scene gives the running window with nothing
// over it.
int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: screens <scene> <light|dark> <out.png>\n");
        return 2;
    }
    const QString scene = argv[1];
    ui::AppState state;
    // Set before the window loads; anything but "dark" means light.
    state.setDark(QString(argv[2]) == "dark", false);
    QQmlApplicationEngine engine;
    if (!ui::loadRootWindow(engine, &state)) return 1;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
    window->resize(900, 640);
    window->show();
    // Evaluates in the root window's own QML context, so names such as dialogs and toast resolve
    // as they do there.
    auto js = [&](const QString &s) { QQmlExpression(qmlContext(window), window, s).evaluate(); };
    if (scene == "failed")
        state.setFailed("Cannot bind TCP port 45820: Address already in use (errno = 98)");
    else
        state.setRunning("Nguyễn Thị Minh Anh", "3FA2-C19B-0D7E-88A1");
    // A condition that is never true makes this a plain pause with the event loop running.
    loop::waitFor([] { return false; }, 300);
    if (scene == "failed") QMetaObject::invokeMethod(window->findChild<QObject *>("detailsToggle"), "clicked");
    if (scene == "confirm")
        js("dialogs.confirm('Xóa cuộc trò chuyện?', 'Toàn bộ tin nhắn với Bình sẽ bị xóa khỏi máy này. Không thể hoàn tác.', 'Xóa')");
    if (scene == "problem")
        js("dialogs.showProblem('Không kết nối được với 192.168.1.20:45820. Máy đó có thể đang tắt hoặc chặn kết nối.', "
           "'Chưa kết nối được', 'connect 192.168.1.20:45820: Connection refused (errno = 111)')");
    // Covers both prompt scenes: "prompt" starts with a name, "prompt-error" with three spaces, so
    // the Return below submits a blank one.
    if (scene.startsWith("prompt"))
        js("dialogs.promptText('Đổi tên', 'Tên hiển thị', {hint: 'Tên mọi người sẽ thấy', initialText: "
           + QString(scene == "prompt" ? "'Minh Anh'" : "'   '") + "})");
    if (scene == "toast") js("toast.show('Đã chép địa chỉ của máy này')");
    loop::waitFor([] { return false; }, 500);
    if (scene == "prompt-error") {
        QTest::keyClick(window, Qt::Key_Return);
        loop::waitFor([] { return false; }, 300);
    }
    // Left until after the pauses, because the toggle is looked up inside a dialog that js() has
    // only just opened.
    if (scene == "problem") QMetaObject::invokeMethod(window->findChild<QObject *>("detailsToggle"), "clicked");
    // Gives the last change time to be drawn before the grab.
    loop::waitFor([] { return false; }, 200);
    return window->grabWindow().save(argv[3]) ? 0 : 1;
}
