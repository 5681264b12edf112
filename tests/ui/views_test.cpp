// Every view loads offscreen without a single QML warning or error.
#include "app_state.h"
#include "test_util.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

using namespace palvero;

namespace {

QStringList messages;

void collect(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg) messages << text;
}

class Views : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        previous = qInstallMessageHandler(collect);
    }
    void TearDown() override { qInstallMessageHandler(previous); }
    QtMessageHandler previous = nullptr;
};

TEST_F(Views, RootWindowRunningAndFailed)
{
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        ui::AppState state;
        state.setDark(dark);
        QQmlApplicationEngine engine;
        ASSERT_TRUE(ui::loadRootWindow(engine, &state));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title(), "Palvero");
        EXPECT_EQ(window->minimumSize(), QSize(420, 520));
        state.setRunning("Nguyễn An", "3FA2-C19B-0D7E");
        test::waitFor([] { return false; }, 100);
        state.setFailed("Cannot write x: No space left on device (errno = 28)");
        test::waitFor([] { return false; }, 100);
        EXPECT_TRUE(state.advice().startsWith("Ổ đĩa đã đầy"));
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
}

} // namespace
