// The views load offscreen without a single QML warning, and the dialogs behave as users expect.
#include "app/diagnostics.h"
#include "app/updater.h"
#include "bridge_server.h"
#include "crypto/app_lock.h"
#include "crypto/crypto.h"
#include "ui/call_controller.h"
#include "ui/lock_gate.h"
#include "ui/app_state.h"
#include "ui/desktop_services.h"
#include "ui/screens.h"
#include "ui/theme.h"
#include "fake_media_engine.h"
#include "node_fixture.h"
#include "test_util.h"
#include "node_test_access.h"

#include <QFontInfo>
#include <QHostInfo>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <cmath>

using namespace palvero;

namespace {

QStringList messages;

QtMessageHandler previous = nullptr;

// Qt's and QML's warnings are what these tests forbid; the program's own log lines go on to the log.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && QByteArrayView(context.category).startsWith("palvero.")) {
        if (previous) previous(type, context, text);
        return;
    }
    if (type != QtDebugMsg && type != QtInfoMsg) messages << text;
}

class Views : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages.clear();
        previous = qInstallMessageHandler(collect);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous);
        EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
    }
    QQuickWindow *load(bool dark = false)
    {
        state.setDark(dark, false);
        EXPECT_TRUE(ui::loadRootWindow(engine, &state));
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        window->show();
        window->requestActivate();
        test::waitFor([window] { return window->isExposed(); }, 2000);
        return window;
    }
    // The window of a running node, showing `model`.
    QQuickWindow *loadRunning(ui::Screens &screens)
    {
        QQuickWindow *window = load();
        screens.provideTo(engine);
        state.setRunning(screens.profile().ownName(), screens.profile().ownFingerprint());
        settle(200);
        return window;
    }
    // A window with an engine of its own, for a second node's screens in one test: an engine
    // keeps the state objects its views first read.
    struct OwnWindow {
        ui::AppState state;
        QQmlApplicationEngine engine;
        QQuickWindow *window = nullptr;
    };
    static std::unique_ptr<OwnWindow> ownWindow(ui::Screens &screens)
    {
        auto own = std::make_unique<OwnWindow>();
        own->state.setDark(false, false);
        EXPECT_TRUE(ui::loadRootWindow(own->engine, &own->state));
        own->window = qobject_cast<QQuickWindow *>(own->engine.rootObjects().value(0));
        own->window->show();
        own->window->requestActivate();
        test::waitFor([&] { return own->window->isExposed(); }, 2000);
        screens.provideTo(own->engine);
        own->state.setRunning(screens.profile().ownName(), screens.profile().ownFingerprint());
        settle(200);
        return own;
    }
    // Runs JavaScript in the root window's scope (where `dialogs` and `toast` live).
    QVariant js(QQuickWindow *window, const QString &script)
    {
        QQmlExpression e(qmlContext(window), window, script);
        QVariant v = e.evaluate();
        EXPECT_FALSE(e.hasError()) << e.error().toString().toStdString();
        return v;
    }
    static void settle(int ms = 350) { test::waitFor([] { return false; }, ms); }

    ui::AppState state;
    QQmlApplicationEngine engine;
};

// Visible items of `window` whose "text" is `text`.
QList<QQuickItem *> itemsWithText(QQuickWindow *window, const QString &text)
{
    QList<QQuickItem *> out;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->isVisible() && item->property("text").toString() == text) out << item;
        for (QQuickItem *child : item->childItems()) walk(child);
    };
    // From the top, so popups on the overlay beside the content are found too.
    QQuickItem *root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    walk(root);
    return out;
}

QList<QQuickItem *> itemsNamed(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> out;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (item->isVisible() && item->objectName() == name) out << item;
        for (QQuickItem *child : item->childItems()) walk(child);
    };
    QQuickItem *root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    walk(root);
    return out;
}

// The text of the first shown item of that name, "" while there is none.
QString textOf(QQuickWindow *window, const QString &name)
{
    const QQuickItem *item = itemsNamed(window, name).value(0);
    return item ? item->property("text").toString() : QString();
}

// Whether the window holds a shown item of that name.
bool isShown(QQuickWindow *window, const char *name)
{
    const auto *item = window->findChild<QQuickItem *>(name);
    return item && item->isVisible();
}

// The one shown item of that name, once a dialog that also had one has gone.
QQuickItem *theOne(QQuickWindow *window, const QString &name)
{
    test::waitFor([&] { return itemsNamed(window, name).size() == 1; }, 3000);
    return itemsNamed(window, name).value(0);
}

// Checks of what the screens show after an action: each waits (up to 3 s) until it holds, then
// checks, so a busy machine is no failure and a failure still prints the values.
#define SOON_THEN(cond, check) do { test::waitFor([&] { return bool(cond); }, 3000); check; } while (0)
#define EXPECT_SOON_EQ(a, b) SOON_THEN((a) == (b), EXPECT_EQ(a, b))
#define EXPECT_SOON_NE(a, b) SOON_THEN((a) != (b), EXPECT_NE(a, b))
#define EXPECT_SOON_LT(a, b) SOON_THEN((a) < (b), EXPECT_LT(a, b))
#define EXPECT_SOON_GT(a, b) SOON_THEN((a) > (b), EXPECT_GT(a, b))
#define EXPECT_SOON_NEAR(a, b, d) SOON_THEN(std::abs(double(a) - double(b)) <= (d), EXPECT_NEAR(a, b, d))
#define EXPECT_SOON_TRUE(x) SOON_THEN(x, EXPECT_TRUE(x))
#define EXPECT_SOON_FALSE(x) SOON_THEN(!(x), EXPECT_FALSE(x))
#define ASSERT_SOON_EQ(a, b) SOON_THEN((a) == (b), ASSERT_EQ(a, b))
#define ASSERT_SOON_TRUE(x) SOON_THEN(x, ASSERT_TRUE(x))
#define ASSERT_SOON_FALSE(x) SOON_THEN(!(x), ASSERT_FALSE(x))

// The open dialog (a popup, not an item) with the object name `name`.
QObject *openDialog(QQuickWindow *window, const QString &name)
{
    for (QObject *d : window->findChildren<QObject *>(name))
        if (d->property("opened").toBool()) return d;
    return nullptr;
}

TEST_F(Views, RootWindowRunningFailedAndWithoutErrorText)
{
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        ui::AppState s;
        s.setDark(dark, false);
        QQmlApplicationEngine e;
        ASSERT_TRUE(ui::loadRootWindow(e, &s));
        auto *window = qobject_cast<QQuickWindow *>(e.rootObjects().first());
        ASSERT_TRUE(window);
        EXPECT_EQ(window->title(), "Palvero");
        EXPECT_EQ(window->minimumSize(), QSize(420, 520));
        EXPECT_EQ(window->color(), dark ? QColor(0x101615) : QColor(0xF1F4F3));
        test::NodeBox n("Nguyễn An", test::privateDiscoveryPort(), false);
        ui::Screens model(n.node.get());
        model.provideTo(e);
        s.setRunning("Nguyễn An", "3FA2-C19B-0D7E");
        EXPECT_SOON_EQ(window->findChild<QObject *>("routes")->property("depth").toInt(), 1);
        EXPECT_SOON_EQ(textOf(window, "ownName"), "Nguyễn An");
        delete window;
    }
    // A failure with no recorded text still shows the error screen, with empty details.
    QQuickWindow *window = load();
    state.setFailed(QString());
    settle(100);
    auto *advice = window->findChild<QObject *>("advice");
    ASSERT_TRUE(advice);
    EXPECT_TRUE(advice->property("text").toString().startsWith("Thường là do"));
}

TEST_F(Views, ShippedFontsAreUsed)
{
    load();
    EXPECT_EQ(QFontInfo(QFont("BeVietnamPro")).family(), "BeVietnamPro");
    EXPECT_EQ(QFontInfo(QFont("Material Icons Outlined")).family(), "Material Icons Outlined");
}

TEST_F(Views, ConfirmAnswersOnlyThroughItsButton)
{
    QQuickWindow *window = load();
    struct Case {
        const char *how;
        bool expected;
    };
    for (const Case &c : {Case {"confirm", true}, Case {"escape", false}, Case {"cancel", false}}) {
        SCOPED_TRACE(c.how);
        QObject *dialog = js(window, "dialogs.confirm('Xóa cuộc trò chuyện?', 'Không hoàn tác được.', 'Xóa')").value<QObject *>();
        ASSERT_TRUE(dialog);
        QSignalSpy answered(dialog, SIGNAL(answered(bool)));
        settle();
        // What it asks cannot be taken back: the button is in the error colour.
        EXPECT_EQ(dialog->findChild<QObject *>("confirmButton")->property("fill").value<QColor>(), state.theme()->error());
        if (QString(c.how) == "confirm")
            QMetaObject::invokeMethod(dialog->findChild<QObject *>("confirmButton"), "clicked");
        else if (QString(c.how) == "escape")
            QTest::keyClick(window, Qt::Key_Escape);
        else
            QMetaObject::invokeMethod(dialog, "close");
        ASSERT_TRUE(test::waitFor([&] { return answered.count() == 1; }, 2000));
        EXPECT_EQ(answered.at(0).at(0).toBool(), c.expected);
        settle();
    }
}

TEST_F(Views, PromptRefusesBlankInputNamingTheButtonAndTrimsTheAnswer)
{
    QQuickWindow *window = load();
    QObject *dialog = js(window, "dialogs.promptText('Lưu tên', 'Tên hiển thị', {initialText: '   '})").value<QObject *>();
    ASSERT_TRUE(dialog);
    QSignalSpy answered(dialog, SIGNAL(answered(QString, bool)));
    settle();
    QObject *field = dialog->findChild<QObject *>("promptField");
    EXPECT_EQ(field->property("maximumLength").toInt(), 60);
    QTest::keyClick(window, Qt::Key_Return); // Enter submits too
    EXPECT_SOON_EQ(dialog->property("error").toString(), "Chưa nhập gì. Hãy gõ nội dung rồi bấm \"Lưu tên\".");
    settle(150); // a refusal leaves the prompt open: checked a moment later
    EXPECT_TRUE(dialog->property("visible").toBool());
    EXPECT_EQ(answered.count(), 0);

    for (char c : std::string(" An ")) QTest::keyClick(window, c);
    EXPECT_EQ(dialog->property("error").toString(), ""); // any edit clears the error
    QMetaObject::invokeMethod(dialog->findChild<QObject *>("confirmButton"), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return answered.count() == 1; }, 2000));
    EXPECT_EQ(answered.at(0).at(0).toString(), "An");
    EXPECT_TRUE(answered.at(0).at(1).toBool());
    settle();
}

TEST_F(Views, ProblemDialogAndToastInBothThemes)
{
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        QQuickWindow *window = load(dark);
        QObject *dialog =
            js(window, "dialogs.showProblem('Không kết nối được.', 'Có lỗi', '  socket: timeout  ')").value<QObject *>();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->property("details").toString().trimmed(), "socket: timeout");
        QSignalSpy done(dialog, SIGNAL(done()));
        js(window, "toast.show('Đã chép địa chỉ của máy này')");
        settle();
        QMetaObject::invokeMethod(dialog->findChild<QObject *>("confirmButton"), "clicked");
        ASSERT_TRUE(test::waitFor([&] { return done.count() == 1; }, 2000));
        settle();
        engine.clearComponentCache();
        for (QObject *root : engine.rootObjects()) delete root;
    }
}

// The real chat view, driven by keys, against two nodes that found each other.
TEST_F(Views, ChatViewSendsWithEnterOnlyAndShowsTheReply)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && b.node->peer(a.id()); }, 10000));
    ui::Screens model(a.node.get());
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(b.id());
    settle(300);
    auto *composer = window->findChild<QQuickItem *>("composer");
    ASSERT_TRUE(composer);
    composer->forceActiveFocus();
    auto type = [&](const QString &text) {
        for (QChar c : text) QTest::keyClick(window, c.toLatin1());
    };
    type("  chao ");
    QTest::keyClick(window, Qt::Key_Return, Qt::ShiftModifier); // a line break, not a send
    type("ban  ");
    EXPECT_EQ(composer->property("text").toString(), "  chao \nban  ");
    // A held Enter: the first press sends, its repeats do nothing.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", true);
    QCoreApplication::sendEvent(window, &press);
    ASSERT_TRUE(test::waitFor([&] { return b.node->messages(a.id()).size() == 1; }, 5000));
    EXPECT_EQ(b.node->messages(a.id()).first().text, QString("chao \nban"));
    EXPECT_EQ(composer->property("text").toString(), "");
    type("hai");
    QCoreApplication::sendEvent(window, &repeat);
    QKeyEvent keypadEnter(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, "\r");
    QCoreApplication::sendEvent(window, &keypadEnter);
    settle(300);
    EXPECT_EQ(b.node->messages(a.id()).size(), 1);
    EXPECT_NE(composer->property("text").toString(), "");

    // Spaces and line breaks alone are not sent and stay in the field.
    composer->setProperty("text", "  \n ");
    QCoreApplication::sendEvent(window, &press);
    settle(200);
    EXPECT_EQ(b.node->messages(a.id()).size(), 1);
    EXPECT_EQ(composer->property("text").toString(), "  \n ");

    // The reply shows up as a row, and the first message reads as delivered.
    QCoro::Task<ChatItem> reply = b.node->sendText(a.id(), "chào An");
    test::run(std::move(reply));
    auto *list = window->findChild<QObject *>("messageList");
    ASSERT_TRUE(test::waitFor([&] { return model.conversation().messages()->property("itemCount").toInt() == 2; }, 5000));
    auto *rows = qobject_cast<QAbstractItemModel *>(model.conversation().messages());
    ASSERT_TRUE(rows);
    const auto roles = rows->roleNames();
    auto role = [&](const char *name) { return roles.key(name); };
    EXPECT_EQ(rows->index(0, 0).data(role("text")).toString(), "chào An"); // newest first
    EXPECT_TRUE(test::waitFor([&] { return rows->index(1, 0).data(role("stateLabel")).toString() == "Đã nhận"; }, 5000));
    EXPECT_GT(list->property("count").toInt(), 0);
    EXPECT_EQ(a.node->unread(b.id()), 0); // seen while open and visible

    // A draft stays with its conversation: another one opens with an empty composer.
    composer = window->findChild<QQuickItem *>("composer");
    composer->setProperty("text", "bản nháp cho Bình");
    test::TestPeer c(*a.node);
    model.conversation().open(c.id());
    settle(200);
    QStringList drafts;
    for (QQuickItem *field : window->findChildren<QQuickItem *>("composer"))
        if (field->window()) drafts << field->property("text").toString(); // the ones on screen
    EXPECT_EQ(drafts, QStringList {""});

    // Closed (as "Đánh dấu chưa đọc" does): no chat view is left on screen.
    model.home().markUnread(c.id());
    settle(200);
    int shown = 0;
    for (QQuickItem *field : window->findChildren<QQuickItem *>("composer")) shown += field->window() ? 1 : 0;
    EXPECT_EQ(shown, 0);
    delete window; // before the model it shows
}

// A long history starts at the newest message; scrolled back, the way down shows, and the
// older messages wait behind their button.
TEST_F(Views, MessageListStartsAtTheNewestAndWindowsOldOnes)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    test::TestPeer x(*a.node);
    for (int i = 0; i < 305; ++i)
        x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", QString("tin %1").arg(i).toStdString()}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 305; }, 10000));
    ui::Screens model(a.node.get());
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(x.id());
    settle(400);
    auto *list = window->findChild<QQuickItem *>("messageList");
    ASSERT_TRUE(list);
    EXPECT_FALSE(list->property("awayFromNewest").toBool());
    EXPECT_EQ(model.conversation().messages()->property("hidden").toInt(), 5);
    QMetaObject::invokeMethod(list, "positionViewAtEnd"); // the oldest shown rows
    settle(200);
    EXPECT_TRUE(list->property("awayFromNewest").toBool());
    QMetaObject::invokeMethod(model.conversation().messages(), "showMore");
    EXPECT_EQ(model.conversation().messages()->property("hidden").toInt(), 0);
    delete window;
}

// "Xóa ở máy này" can be taken back from its notice for a few seconds: the message returns where
// it stood. A notice shown while a dialog is open goes to the top, clear of the dialog's buttons.
TEST_F(Views, ADeletedMessageComesBackFromItsNotice)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    test::TestPeer x(*a.node);
    for (const char *text : {"một", "hai", "ba"}) x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", text}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 3; }, 10000));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(x.id());
    settle(300);
    const auto texts = [&] {
        QStringList out;
        for (const ChatItem &i : a.node->messages(x.id())) out << i.text.value_or("");
        return out;
    };
    // The row of a text on screen; a row put aside for reuse keeps its text but has no item.
    const auto shownRun = [&](const QString &text) -> QQuickItem * {
        for (QQuickItem *t : itemsWithText(window, text)) {
            QQuickItem *r = t;
            while (r && !r->property("row").isValid()) r = r->parentItem();
            const QObject *row = r ? r->property("row").value<QObject *>() : nullptr;
            if (row && row->property("itemId").isValid()) return r;
        }
        return nullptr;
    };
    // The row of "hai", and its menu's "Xóa ở máy này" (a row's menu is made when it first opens).
    const auto deleteFrom = [](QQuickItem *run) {
        QMetaObject::invokeMethod(run, "openMenu");
        return run->findChild<QObject *>("deleteHere");
    };
    QQuickItem *run = shownRun("hai");
    ASSERT_TRUE(run);
    QObject *deleteHere = deleteFrom(run);
    ASSERT_TRUE(deleteHere);
    QMetaObject::invokeMethod(deleteHere, "triggered");
    ASSERT_TRUE(test::waitFor([&] { return texts() == QStringList({"một", "ba"}); }, 2000));
    QQuickItem *undo = nullptr;
    ASSERT_TRUE(test::waitFor([&] { return (undo = itemsNamed(window, "toastAction").value(0)) != nullptr; }, 2000));
    EXPECT_EQ(undo->property("text").toString(), "Hoàn tác");
    QMetaObject::invokeMethod(undo, "clicked");
    EXPECT_EQ(texts(), QStringList({"một", "hai", "ba"}));
    EXPECT_EQ(a.node->unread(x.id()), 0); // nothing new came
    QMetaObject::invokeMethod(undo, "clicked"); // twice does nothing more
    EXPECT_EQ(texts().size(), 3);

    // A dialog opened while the notice shows leaves its action in reach of the mouse.
    run = nullptr;
    ASSERT_SOON_TRUE(run = shownRun("hai")); // its row again, not the one the delete put aside
    QMetaObject::invokeMethod(deleteFrom(run), "triggered");
    ASSERT_SOON_EQ(texts(), QStringList({"một", "ba"}));
    js(window, "dialogs.showMyQrCode()");
    ASSERT_SOON_TRUE((undo = itemsNamed(window, "toastAction").value(0)) && undo->mapToScene(QPointF()).y() < 60);
    settle(200); // the notice's move to the top
    QTest::mouseClick(window, Qt::LeftButton, {}, undo->mapToScene(QPointF(undo->width() / 2, undo->height() / 2)).toPoint());
    EXPECT_SOON_EQ(texts(), QStringList({"một", "hai", "ba"}));
    js(window, "dialogs.closeAll()");
    settle(300);

    auto *toast = window->findChild<QObject *>("toast");
    ASSERT_TRUE(toast);
    js(window, "toast.show('một thông báo')");
    EXPECT_GT(toast->property("y").toDouble(), window->height() / 2);
    js(window, "dialogs.showMyQrCode()");
    settle(100);
    js(window, "toast.show('một thông báo')");
    EXPECT_LT(toast->property("y").toDouble(), 40);
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
}

// Typing in the sidebar's search: the list holds the matching conversations, then the label and
// the message hits, and goes back to every conversation once the field is cleared.
TEST_F(Views, SidebarSearchListsConversationsThenHits)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    test::TestPeer x(*a.node);
    x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", "họp lúc ba giờ"}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 1; }));
    ui::Screens model(a.node.get());
    QQuickWindow *window = loadRunning(model);
    auto *field = window->findChild<QQuickItem *>("search");
    auto *list = window->findChild<QQuickItem *>("conversationList");
    ASSERT_TRUE(field && list);
    EXPECT_EQ(list->property("count").toInt(), 1);
    field->setProperty("text", "hop");
    EXPECT_SOON_EQ(model.home().matchingCount(), 0);
    EXPECT_SOON_EQ(model.home().hitCount(), 1);
    EXPECT_SOON_EQ(list->property("count").toInt(), 2); // the "Tin nhắn" label and the hit
    EXPECT_TRUE(itemsWithText(window, "NGƯỜI VÀ NHÓM · 0").isEmpty()); // no empty section above the hits
    field->setProperty("text", "khach");
    EXPECT_SOON_EQ(list->property("count").toInt(), 1); // the conversation titled "Khách"
    EXPECT_SOON_FALSE(itemsWithText(window, "NGƯỜI VÀ NHÓM · 1").isEmpty());
    field->setProperty("text", "");
    settle(200);
    EXPECT_EQ(list->property("count").toInt(), 1);

    // A notification click in a narrow window: an open dialog goes, the conversation's page comes.
    window->resize(600, 640);
    settle(200);
    QPointer<QObject> dialog = js(window, "dialogs.confirm('Xóa?', 'x', 'Xóa')").value<QObject *>();
    ASSERT_TRUE(dialog);
    settle(300);
    Q_EMIT state.openRequested(x.id());
    EXPECT_SOON_EQ(model.conversation().openId(), x.id());
    EXPECT_SOON_TRUE(!dialog || !dialog->property("visible").toBool());
    int pages = 0;
    for (QQuickItem *field : window->findChildren<QQuickItem *>("composer")) pages += field->window() && field->isVisible() ? 1 : 0;
    EXPECT_EQ(pages, 1);
    window->resize(1000, 640);
    settle(200);

    // Export from the conversation menu: the save dialog suggests a name in the downloads folder,
    // the file is written and a notice names it.
    QString suggested;
    const QString target = a.dir.filePath("export.txt");
    ui::setFileChooser({[&](const QString &, const QString &s) { suggested = s; return target; }, {}});
    QSignalSpy toasts(&state, &ui::AppState::toastRequested);
    QObject *home = window->findChild<QObject *>("homePage");
    ASSERT_TRUE(home);
    QMetaObject::invokeMethod(home, "exportConversation", Q_ARG(QVariant, x.id()));
    ASSERT_TRUE(test::waitFor([&] { return toasts.count() == 1; }, 5000));
    ui::setFileChooser({});
    EXPECT_TRUE(suggested.endsWith("/Palvero - Khách.txt")) << suggested.toStdString();
    EXPECT_EQ(toasts.at(0).at(0).toString(), "Đã xuất " + target);
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains("Khách: họp lúc ba giờ"));
    delete window;
}

// Where a row sits on screen, relative to the list's top; NaN when it is not built.
double rowOnScreen(QQuickItem *list, int index)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
    if (!item) return std::nan("");
    return item->y() - list->property("contentY").toReal();
}

// Changes elsewhere (an ack, a presence dot) leave a scrolled sidebar where it was, and a
// menu open on a tile stays open.
TEST_F(Views, SidebarKeepsItsPlaceAndMenusThroughChanges)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    std::vector<std::unique_ptr<test::TestPeer>> peers;
    for (int i = 0; i < 30; ++i) {
        peers.push_back(std::make_unique<test::TestPeer>(*a.node));
        peers.back()->send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", QString("chào %1").arg(i).toStdString()}});
    }
    ASSERT_TRUE(test::waitFor([&] { return a.node->conversations().size() == 30; }, 5000));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded(); // no welcome dialog over the page
    QQuickWindow *window = loadRunning(model);
    window->resize(1000, 640);
    settle(200);
    auto *list = window->findChild<QQuickItem *>("conversationList");
    ASSERT_TRUE(list);
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 15), Q_ARG(int, 1 /* ListView.Center */));
    settle(100);
    const qreal scrolled = list->property("contentY").toReal();
    ASSERT_GT(scrolled, 100);
    const double tile = rowOnScreen(list, 15);
    // The menu of the tile in the middle, opened with the secondary button.
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, 15));
    ASSERT_TRUE(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    auto *tileItem = item->property("item").value<QQuickItem *>(); // the row's loader holds the tile
    ASSERT_TRUE(tileItem);
    const QString unreadId = tileItem->property("conversationId").toString();
    ASSERT_FALSE(unreadId.isEmpty());
    window->requestActivate();
    test::waitFor([&] { return window->isActive(); }, 1000);
    QTest::mouseClick(window, Qt::RightButton, {}, centre.toPoint());
    settle(150);
    // The tile menu's entry, when the menu is on screen (menus live in the window's overlay).
    auto menuEntry = [&](const QString &text) {
        QQuickItem *found = nullptr;
        std::function<void(QQuickItem *)> find = [&](QQuickItem *at) {
            if (at->inherits("QQuickMenuItem") && at->isVisible() && at->property("text").toString() == text) found = at;
            for (QQuickItem *child : at->childItems()) find(child);
        };
        QQuickItem *root = window->contentItem();
        while (root->parentItem()) root = root->parentItem();
        find(root);
        return found;
    };
    auto openMenus = [&] { return menuEntry("Đánh dấu chưa đọc") ? 1 : 0; };
    EXPECT_EQ(openMenus(), 1);
    EXPECT_NE(model.conversation().openId(), unreadId); // the secondary click only opens the menu
    // An ack and a presence change arrive.
    a.node->peer(peers[3]->id())->lastAnnounced = 0;
    Q_EMIT a.node->changes();
    settle(150);
    EXPECT_EQ(list->property("contentY").toReal(), scrolled);
    EXPECT_DOUBLE_EQ(rowOnScreen(list, 15), tile);
    EXPECT_EQ(openMenus(), 1);
    // "Đánh dấu chưa đọc", then the secondary button again: still only the menu, the badge stays.
    QQuickItem *markUnread = menuEntry("Đánh dấu chưa đọc");
    ASSERT_TRUE(markUnread);
    QTest::mouseClick(window, Qt::LeftButton, {}, markUnread->mapToScene(QPointF(10, markUnread->height() / 2)).toPoint());
    EXPECT_TRUE(test::waitFor([&] { return openMenus() == 0; }, 1000));
    QTest::mouseClick(window, Qt::RightButton, {}, centre.toPoint());
    EXPECT_SOON_EQ(openMenus(), 1);
    settle(150); // nor does it open the conversation or mark it read, a moment later
    EXPECT_NE(model.conversation().openId(), unreadId);
    EXPECT_EQ(a.node->unread(unreadId), 1);
    QTest::keyClick(window, Qt::Key_Escape);
    settle(100);
    delete window;
}

// New messages past the 300-row window, older pages and a local delete keep the reader's
// place; "Về tin mới nhất" then lands on the very end.
TEST_F(Views, MessageListKeepsTheReadersPlace)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    test::TestPeer x(*a.node);
    for (int i = 0; i < 310; ++i)
        x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", QString("tin %1").arg(i).toStdString()}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 310; }, 10000));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded(); // no welcome dialog over the page
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(x.id());
    settle(300);
    auto *list = window->findChild<QQuickItem *>("messageList");
    ASSERT_TRUE(list);
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 100), Q_ARG(int, 1 /* ListView.Center */));
    settle(100);
    const double before = rowOnScreen(list, 100);
    ASSERT_FALSE(std::isnan(before));
    // One more message: the window slides, the row read stays put (one index further).
    x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", "tin mới"}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 311; }, 5000));
    settle(150);
    EXPECT_NEAR(rowOnScreen(list, 101), before, 1.0);
    // Older pages go on the far end.
    QMetaObject::invokeMethod(model.conversation().messages(), "showMore");
    settle(150);
    EXPECT_NEAR(rowOnScreen(list, 101), before, 1.0);
    // The newest message deleted here: the rows read do not move either.
    const QList<ChatItem> all = a.node->messages(x.id());
    test::run(a.node->deleteLocally(x.id(), all.last().id));
    settle(150);
    EXPECT_NEAR(rowOnScreen(list, 100), before, 1.0);
    EXPECT_TRUE(list->property("awayFromNewest").toBool());
    // "Về tin mới nhất" lands on the end.
    QObject *toNewest = window->findChild<QObject *>("toNewest");
    ASSERT_TRUE(toNewest);
    QMetaObject::invokeMethod(toNewest, "clicked");
    EXPECT_SOON_NEAR(list->property("awayDistance").toReal(), 0, 1.0);
    // Resized and scrolled up, the user sends: what was sent comes into sight.
    window->resize(760, 520);
    settle(200);
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 100), Q_ARG(int, 1 /* ListView.Center */));
    ASSERT_SOON_TRUE(list->property("awayFromNewest").toBool());
    auto *composer = window->findChild<QQuickItem *>("composer");
    ASSERT_TRUE(composer);
    composer->forceActiveFocus();
    composer->setProperty("text", "đã gửi");
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).last().text == QString("đã gửi"); }, 5000));
    EXPECT_SOON_NEAR(list->property("awayDistance").toReal(), 0, 1.0);
    delete window;
}

// Keys and menus of the home page: typing replaces a prompt's text, Ctrl+F finds the field even
// from the narrow chat page, Esc clears the search, "Thoát Palvero" and Ctrl+Q ask to quit, the
// title keeps its badge through a theme change, and going narrow keeps the open chat on screen.
TEST_F(Views, HomePageKeysMenusTitleAndNarrowing)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    test::TestPeer x(*a.node);
    x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", "chào"}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 1; }));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded(); // no welcome dialog over the page
    QQuickWindow *window = loadRunning(model);
    window->resize(1000, 640);
    window->requestActivate();
    test::waitFor([&] { return window->isActive(); }, 1000);
    settle(200);

    // The rename prompt opens with the old name selected: typing replaces it.
    js(window, "dialogs.promptText('Lưu', 'Tên hiển thị', {initialText: 'vm (b)'}, t => {})");
    settle(300);
    QQuickItem *field = nullptr;
    for (QQuickItem *f : window->findChildren<QQuickItem *>("promptField"))
        if (f->isVisible()) field = f;
    ASSERT_TRUE(field);
    QTest::keyClick(window, 'L');
    EXPECT_EQ(field->property("text").toString(), "L");
    QTest::keyClick(window, Qt::Key_Escape);
    settle(300);

    // The badge in the title survives a theme change.
    window->setTitle("(1) Palvero");
    state.setDark(true, false);
    EXPECT_SOON_EQ(window->title(), "(1) Palvero");
    state.setDark(false, false);

    // "Thoát Palvero" in the main menu, and Ctrl+Q.
    QSignalSpy quits(&state, &ui::AppState::quitRequested);
    QObject *quitItem = window->findChild<QObject *>("quitItem");
    ASSERT_TRUE(quitItem);
    QMetaObject::invokeMethod(quitItem, "triggered");
    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits.count(), 2);

    // Open in the wide layout, then narrow: the chat stays on screen, so it may count as seen.
    model.conversation().open(x.id());
    settle(200);
    window->resize(600, 640);
    settle(300);
    int pages = 0;
    for (QQuickItem *c : window->findChildren<QQuickItem *>("composer")) pages += c->window() && c->isVisible() ? 1 : 0;
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(model.conversation().openId(), x.id());

    // Ctrl+F on the narrow chat page: back to the list, typing goes into the visible field.
    QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
    EXPECT_SOON_EQ(model.conversation().openId(), "");
    QQuickItem *search = nullptr;
    for (QQuickItem *s : window->findChildren<QQuickItem *>("search"))
        if (s->isVisible()) search = s;
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->hasActiveFocus());
    QTest::keyClick(window, 'k');
    EXPECT_SOON_EQ(model.home().searchText(), "k");
    // Esc clears it, wherever the focus is in the page.
    auto *list = window->findChild<QQuickItem *>("conversationList");
    ASSERT_TRUE(list);
    list->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_SOON_EQ(model.home().searchText(), "");
    delete window;
}

TEST(Theme, SwitchBlendsOverTwoHundredMilliseconds)
{
    ui::ThemeState theme(false);
    const ui::ChatColors light = ui::ChatColors::light(), dark = ui::ChatColors::dark();
    QElapsedTimer clock;
    clock.start();
    theme.setDark(true);
    EXPECT_TRUE(theme.dark());
    // Part of the way: every slot lies between its two ends.
    test::waitFor([&] { return clock.elapsed() >= 80; }, 1000);
    const QColor mid = theme.chat().background;
    EXPECT_LT(mid.red(), light.background.red());
    EXPECT_GT(mid.red(), dark.background.red());
    ASSERT_TRUE(test::waitFor([&] { return theme.chat() == dark; }, 2000));
    EXPECT_GE(clock.elapsed(), 190);
    EXPECT_EQ(theme.scheme(), ui::MaterialScheme::dark());

    // Switching back midway starts from what is shown, not from the far end.
    theme.setDark(false);
    test::waitFor([&] { return false; }, 60);
    theme.setDark(true);
    EXPECT_NE(theme.chat(), light);
    ASSERT_TRUE(test::waitFor([&] { return theme.chat() == dark; }, 2000));
    theme.setDark(false, false);
    EXPECT_EQ(theme.chat(), light);
}

TEST_F(Views, FilesAreAttachedAcceptedFromTheCardAndOpened)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && b.node->peer(a.id()); }, 10000));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(b.id());
    settle(300);

    // Bình sends a file: the card asks An to take it.
    QTemporaryDir files;
    QFile report(files.filePath("bao-cao.pdf"));
    ASSERT_TRUE(report.open(QIODevice::WriteOnly));
    report.write(QByteArray(200000, 'r'));
    report.close();
    test::run(b.node->sendFile(a.id(), report.fileName()));
    ASSERT_TRUE(test::waitFor([&] { return !itemsWithText(window, "Nhận file").isEmpty(); }, 5000));
    EXPECT_FALSE(itemsWithText(window, "Từ chối").isEmpty());
    QMetaObject::invokeMethod(itemsWithText(window, "Nhận file").first(), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return !itemsWithText(window, "Mở").isEmpty(); }, 10000));
    EXPECT_EQ(itemsWithText(window, "195 KB · Đã lưu vào máy").size(), 1);
    EXPECT_FALSE(itemsWithText(window, "Mở thư mục").isEmpty());
    const QString saved = *a.node->messages(b.id()).last().file->path;
    EXPECT_EQ(QFileInfo(saved).fileName(), "bao-cao.pdf");

    // "Gửi file": the chosen files go in order; a folder among dropped paths is skipped.
    // The chooser opens at home the first time, then where the last one ended.
    QStringList openedAt;
    ui::setFileChooser({{}, {}, [&](const QString &, const QString &folder) {
                            openedAt << folder;
                            return QStringList {report.fileName()};
                        }});
    auto *attach = window->findChild<QQuickItem *>("attachButton");
    attach->forceActiveFocus(); // as a click does
    QMetaObject::invokeMethod(attach, "clicked");
    ASSERT_TRUE(test::waitFor([&] { return b.node->messages(a.id()).size() == 2; }, 5000));
    QMetaObject::invokeMethod(attach, "clicked");
    ASSERT_TRUE(test::waitFor([&] { return b.node->messages(a.id()).size() == 3; }, 5000));
    EXPECT_EQ(openedAt, (QStringList {QDir::homePath(), QFileInfo(report.fileName()).absolutePath()}));
    EXPECT_TRUE(window->findChild<QQuickItem *>("composer")->hasActiveFocus()); // typing goes on there
    EXPECT_EQ(js(window, QString("Composer.sendFiles([\"%1\", \"%2\"])").arg(QUrl::fromLocalFile(files.path()).toString(),
                                                                           QUrl::fromLocalFile(report.fileName()).toString())).toString(),
              "");
    ASSERT_TRUE(test::waitFor([&] { return b.node->messages(a.id()).size() == 4; }, 5000));
    EXPECT_EQ(js(window, QString("Composer.sendFiles([\"%1\"])").arg(files.path())).toString(),
              "Chỉ gửi được file, không gửi được cả thư mục");
    ui::setFileChooser({});
    EXPECT_TRUE(b.node->messages(a.id()).last().file);
    delete window; // before the model it shows
}

// A cancel reads as one on the card of either side, says who chose it and offers only what
// works; what the card then offers starts at once.
TEST_F(Views, ACancelledFileSaysWhoAndItsOneActionWorksAtOnce)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && b.node->peer(a.id()); }, 10000));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(b.id());
    settle(300);
    QTemporaryDir files;
    const QString path = files.filePath("ban-ve.pdf");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(58, 'v'));
    f.close();
    const auto shown = [&](const char *text) { return !itemsWithText(window, QString::fromUtf8(text)).isEmpty(); };

    // Bình cancels what he offered: An's card says so, in the plain colour, with nothing to press.
    const ChatItem in = test::run(b.node->sendFile(a.id(), path));
    ASSERT_TRUE(test::waitFor([&] { return shown("Nhận file"); }, 5000));
    test::run(b.node->cancelTransfer(a.id(), in.id));
    ASSERT_TRUE(test::waitFor([&] { return shown("58 B · Người gửi đã hủy"); }, 5000));
    EXPECT_FALSE(shown("Nhận tiếp"));
    EXPECT_FALSE(shown("Nhận file"));
    // He sends it again: An can take it at once.
    test::run(b.node->retry(a.id(), in.id));
    ASSERT_TRUE(test::waitFor([&] { return shown("Nhận file"); }, 5000));
    QMetaObject::invokeMethod(itemsWithText(window, "Nhận file").first(), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return shown("58 B · Đã lưu vào máy"); }, 5000));

    // An cancels her own offer from the card: "Bạn đã hủy" with "Gửi lại", which goes at once.
    const ChatItem out = test::run(a.node->sendFile(b.id(), path));
    ASSERT_TRUE(test::waitFor([&] { return test::stateIs(*b.node, a.id(), out.id, FileState::offered); }, 5000));
    ASSERT_TRUE(test::waitFor([&] { return shown("Hủy"); }, 5000));
    QMetaObject::invokeMethod(itemsWithText(window, "Hủy").first(), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return shown("58 B · Bạn đã hủy"); }, 5000));
    EXPECT_TRUE(test::waitFor([&] {
        const FileInfo *got = test::fileOf(*b.node, a.id(), out.id);
        return got && got->state == FileState::failed && got->cancelledBy == Canceller::peer;
    }, 5000));
    ASSERT_TRUE(shown("Gửi lại"));
    QMetaObject::invokeMethod(itemsWithText(window, "Gửi lại").first(), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return test::stateIs(*b.node, a.id(), out.id, FileState::offered); }, 5000));
    test::run(b.node->acceptFile(a.id(), out.id));
    EXPECT_TRUE(test::waitFor([&] { return shown("58 B · Đã gửi"); }, 5000));
    delete window; // before the model it shows
}

// "Kết nối theo IP…" with this machine's own address says so in plain words, and the notice of
// the attempt goes once the answer is there.
TEST_F(Views, ConnectingByIpToThisMachineSaysSo)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    QObject *home = window->findChild<QObject *>("homePage");
    ASSERT_TRUE(home);
    QMetaObject::invokeMethod(home, "connectManually");
    settle(300);
    QQuickItem *field = nullptr;
    for (QQuickItem *f : window->findChildren<QQuickItem *>("promptField"))
        if (f->isVisible()) field = f;
    ASSERT_TRUE(field);
    field->setProperty("text", QString("127.0.0.1:%1").arg(a.node->port()));
    field->forceActiveFocus();
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(test::waitFor([&] { return !itemsWithText(window, "Đây là máy của bạn").isEmpty(); }, 10000));
    EXPECT_TRUE(itemsWithText(window, "Không kết nối được máy đó").isEmpty());
    settle(400); // the notice's fade
    QObject *toast = js(window, "toast").value<QObject *>();
    ASSERT_TRUE(toast);
    EXPECT_FALSE(toast->property("visible").toBool()) << toast->property("text").toString().toStdString();
    // Enter answers the explanation, and the address comes back to be corrected.
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_SOON_EQ(textOf(window, "promptField"), QString("127.0.0.1:%1").arg(a.node->port()));
    EXPECT_SOON_TRUE(itemsWithText(window, "Đây là máy của bạn").isEmpty());
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
}

// A wide picture in a narrow window keeps inside its bubble.
TEST_F(Views, APictureFitsItsBubbleInANarrowWindow)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    const QString peer = QString(40, 'b');
    a.node->addContact(peer, "Bình");
    QTemporaryDir files;
    const QString path = files.filePath("so-do.png");
    QImage wide(1200, 500, QImage::Format_RGB32);
    wide.fill(Qt::darkCyan);
    ASSERT_TRUE(wide.save(path));
    ChatItem shot;
    shot.id = test::uuid();
    shot.peer = peer;
    shot.ts = clock::nowMs();
    shot.file = FileInfo {"so-do.png", QFileInfo(path).size(), {}, path, FileState::done, QFileInfo(path).size()};
    shot.status = MessageStatus::delivered;
    a.store->add(shot);
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(peer); // going narrow with it open keeps the chat on screen
    for (const int width : {900, 460}) {
        SCOPED_TRACE(width);
        window->resize(width, 700);
        settle(300); // the page for the new width is made, the other one gone
        QQuickItem *picture = nullptr;
        ASSERT_SOON_TRUE((picture = theOne(window, "picture")) && picture->property("status").toInt() == 1); // ready
        QQuickItem *bubble = picture;
        while (bubble && bubble->objectName() != "bubble") bubble = bubble->parentItem();
        ASSERT_TRUE(bubble);
        const QRectF inBubble = picture->mapRectToItem(bubble, QRectF(0, 0, picture->width(), picture->height()));
        EXPECT_GE(inBubble.left(), 0);
        EXPECT_LE(inBubble.right(), bubble->width() + 0.5);
        EXPECT_NEAR(picture->width() / picture->height(), 1200.0 / 500.0, 0.05); // its shape kept
    }
    delete window;
}

TEST_F(Views, MediaLibraryListsWhatWasSharedByKind)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && b.node->peer(a.id()); }, 10000));
    QTemporaryDir files;
    QFile doc(files.filePath("ke-hoach.pdf"));
    ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
    doc.write("kế hoạch");
    doc.close();
    const ChatItem sent = test::run(b.node->sendFile(a.id(), doc.fileName()));
    test::run(b.node->sendText(a.id(), "xem www.vd.com.vn, nhé"));
    QFile old(files.filePath("ban-cu.pdf"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("bản cũ");
    old.close();
    const ChatItem turnedDown = test::run(b.node->sendFile(a.id(), old.fileName()));
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(b.id()).size() == 3; }, 5000));
    test::run(a.node->declineFile(b.id(), turnedDown.id));

    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    model.conversation().open(b.id());
    settle(300);
    QMetaObject::invokeMethod(window->findChild<QObject *>("mediaButton"), "clicked");
    settle(300);
    auto *library = window->findChild<QObject *>("mediaLibrary");
    ASSERT_TRUE(library);
    EXPECT_TRUE(library->property("visible").toBool());
    // Pictures: none yet.
    EXPECT_FALSE(itemsWithText(window, "Chưa có ảnh nào được gửi trong cuộc trò chuyện này.").isEmpty());
    const auto showTab = [&](int index) {
        QObject *tabs = library->findChild<QObject *>("mediaTabs");
        ASSERT_TRUE(tabs);
        tabs->setProperty("currentIndex", index);
        settle(200);
    };
    showTab(2);
    EXPECT_FALSE(itemsWithText(window, "https://www.vd.com.vn").isEmpty());
    showTab(3);
    EXPECT_FALSE(itemsWithText(window, "ke-hoach.pdf").isEmpty());
    // The one turned down is listed with why, and offers nothing to fetch: its sender let it go.
    EXPECT_FALSE(itemsWithText(window, "ban-cu.pdf").isEmpty());
    EXPECT_FALSE(itemsWithText(window, "Đã từ chối").isEmpty());
    ASSERT_FALSE(itemsWithText(window, "Tải về").isEmpty()); // offered, not here yet
    // Fetched from the library, it shows as here at once, and no "Tải về" is left.
    QMetaObject::invokeMethod(itemsWithText(window, "Tải về").first(), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return itemsWithText(window, "Tải về").isEmpty(); }, 5000));
    EXPECT_EQ(a.node->store().findForUpdate(b.id(), sent.id)->file->state, FileState::done);
    delete window;
}

// Visible items of `window` with the object name `name`.
TEST_F(Views, GroupPickerNeedsANameAndSomebodyAndKeepsTicksThroughTheFilter)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port), c("Chi", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && a.node->peer(c.id()); }, 10000));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    js(window, "dialogs.createGroup(null)");
    settle(300);
    auto *dialog = openDialog(window, "pickPeersDialog");
    ASSERT_TRUE(dialog);
    QSignalSpy picked(dialog, SIGNAL(picked(QString,QVariant)));
    const auto confirmEnabled = [&] { return itemsNamed(window, "confirmButton").value(0) && itemsNamed(window, "confirmButton")[0]->isEnabled(); };
    const auto rows = [&] { return dialog->property("candidates").toList().size(); };
    EXPECT_EQ(rows(), 2);
    EXPECT_FALSE(confirmEnabled());
    // A member but a blank name: still disabled.
    QMetaObject::invokeMethod(dialog, "toggle", Q_ARG(QVariant, b.id()), Q_ARG(QVariant, true));
    itemsNamed(window, "groupNameField")[0]->setProperty("text", "   ");
    settle(50);
    EXPECT_FALSE(confirmEnabled());
    itemsNamed(window, "groupNameField")[0]->setProperty("text", " Phòng Kỹ thuật ");
    EXPECT_SOON_TRUE(confirmEnabled());
    // The filter hides Bình, who stays chosen; Chi is ticked too.
    itemsNamed(window, "pickSearch")[0]->setProperty("text", "CH");
    EXPECT_SOON_EQ(rows(), 1);
    EXPECT_SOON_FALSE(itemsWithText(window, "Đã chọn 1").isEmpty());
    QMetaObject::invokeMethod(dialog, "toggle", Q_ARG(QVariant, c.id()), Q_ARG(QVariant, true));
    EXPECT_SOON_FALSE(itemsWithText(window, "Đã chọn 2").isEmpty());
    // Unticking everybody disables it again, whatever the name.
    QMetaObject::invokeMethod(dialog, "toggle", Q_ARG(QVariant, b.id()), Q_ARG(QVariant, false));
    QMetaObject::invokeMethod(dialog, "toggle", Q_ARG(QVariant, c.id()), Q_ARG(QVariant, false));
    settle(50);
    EXPECT_FALSE(confirmEnabled());
    QMetaObject::invokeMethod(dialog, "toggle", Q_ARG(QVariant, c.id()), Q_ARG(QVariant, true));
    QMetaObject::invokeMethod(dialog, "toggle", Q_ARG(QVariant, b.id()), Q_ARG(QVariant, true));
    settle(50);
    QMetaObject::invokeMethod(theOne(window, "confirmButton"), "clicked");
    settle(200);
    // The trimmed name and the ids in the order they were ticked.
    ASSERT_EQ(picked.size(), 1);
    EXPECT_EQ(picked[0][0].toString(), "Phòng Kỹ thuật");
    EXPECT_EQ(picked[0][1].toStringList(), (QStringList {c.id(), b.id()}));

    // Adding members: current members are never offered; with everybody in, nobody is.
    const QString conv = model.groups().createGroup("Phòng", {b.id()});
    js(window, QString("dialogs.pickPeers({title: 'Thêm thành viên', confirmLabel: 'Thêm', groupConversation: '%1'}, null)").arg(conv));
    settle(300);
    auto *adding = openDialog(window, "pickPeersDialog");
    ASSERT_TRUE(adding);
    const QVariantList offered = adding->property("candidates").toList();
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0].toMap()["id"], c.id());
    EXPECT_TRUE(itemsNamed(window, "groupNameField").isEmpty());
    js(window, "dialogs.closeAll()");
    model.groups().addGroupMembers(conv, {c.id()});
    js(window, QString("dialogs.pickPeers({title: 'Thêm thành viên', confirmLabel: 'Thêm', groupConversation: '%1'}, null)").arg(conv));
    EXPECT_SOON_FALSE(itemsNamed(window, "pickEmpty").isEmpty());
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
}

// The way a user makes a group: Ctrl+G, a name typed, a member ticked and "Tạo nhóm" clicked with
// the mouse, then a click into the composer, a text and Enter: that first Enter sends.
TEST_F(Views, ANewGroupMadeWithMouseAndKeysSendsTheFirstEnter)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Binh", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && b.node->peer(a.id()); }, 10000));
    b.node->addContact(a.id(), "An");
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    const auto click = [&](QQuickItem *item) {
        ASSERT_TRUE(item);
        QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    };
    const auto type = [&](const QString &text) {
        for (QChar c : text) QTest::keyClick(window, c.toLatin1());
    };
    QTest::keyClick(window, Qt::Key_G, Qt::ControlModifier);
    ASSERT_TRUE(test::waitFor([&] { return openDialog(window, "pickPeersDialog") != nullptr; }, 2000));
    settle(300); // the opening transition
    type("Phong");
    click(itemsWithText(window, "Binh").last()); // the row in the dialog, above the sidebar's
    settle(100);
    QObject *dialog = openDialog(window, "pickPeersDialog");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("groupName").toString(), "Phong");
    EXPECT_EQ(dialog->property("chosen").toStringList(), QStringList {b.id()});
    click(itemsNamed(window, "confirmButton").value(0));
    ASSERT_TRUE(test::waitFor([&] { return model.conversation().openIsGroup(); }, 2000));
    settle(400); // the closing transition
    auto *composer = itemsNamed(window, "composer").value(0);
    click(composer);
    type("xin chao");
    QTest::keyClick(window, Qt::Key_Return);
    const QString conversation = model.conversation().openId();
    EXPECT_TRUE(test::waitFor([&] {
        const QList<ChatItem> items = a.node->messages(conversation);
        return std::any_of(items.begin(), items.end(), [](const ChatItem &i) { return i.text == "xin chao"; });
    }, 3000)) << "composer holds: " << composer->property("text").toString().toStdString();
    EXPECT_EQ(composer->property("text").toString(), "");
    // The next one goes as a message of its own.
    type("lan hai");
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(test::waitFor([&] {
        const QList<ChatItem> items = a.node->messages(conversation);
        return std::any_of(items.begin(), items.end(), [](const ChatItem &i) { return i.text == "lan hai"; });
    }, 3000));
    delete window;
}

// From the keyboard alone: every control Tab reaches shows the focus ring around it (a list, around
// its current row), nothing keeps the focus to itself, Enter acts on a focused button or row as a
// click would, and a dialog opened that way is walked and closed the same way.
TEST_F(Views, TabShowsWhereTheKeyboardIsAndEnterActs)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Binh", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) != nullptr; }, 10000));
    test::TestPeer x(*a.node);
    x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", "chao"}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 1; }));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    window->resize(1000, 640);
    model.conversation().open(b.id());
    settle(300);
    auto *ring = window->findChild<QQuickItem *>("focusRing");
    auto *list = window->findChild<QQuickItem *>("conversationList");
    ASSERT_TRUE(ring && list);
    const auto sceneRect = [](QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); };
    const auto marked = [&](QQuickItem *focused) -> QQuickItem * {
        if (focused->property("visualFocus").toBool()) return focused;
        if (list->isAncestorOf(focused)) return list->property("currentItem").value<QQuickItem *>();
        return nullptr;
    };
    // The ring stands around what the keyboard acts on, and only then.
    const auto ringFollows = [&](const char *step) {
        settle(60);
        QQuickItem *focused = window->activeFocusItem();
        ASSERT_TRUE(focused) << step;
        const char *kind = focused->metaObject()->className();
        if (QQuickItem *target = marked(focused)) {
            EXPECT_TRUE(ring->isVisible()) << step << " " << kind;
            // Around what is drawn of it: a row's tile or a button's shape.
            if (auto *row = target->property("item").value<QQuickItem *>()) target = row;
            if (auto *bg = target->property("background").value<QQuickItem *>(); bg && bg->width() > 0) target = bg;
            EXPECT_TRUE(sceneRect(ring).contains(sceneRect(target).adjusted(1, 1, -1, -1))) << step << " " << kind;
            EXPECT_LT(ring->width(), sceneRect(target).width() + 12) << step << " " << kind;
        } else {
            EXPECT_FALSE(ring->isVisible()) << step << " " << kind;
        }
    };
    QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
    ringFollows("search");
    QSet<QQuickItem *> reached;
    bool inList = false;
    QQuickItem *createButton = nullptr;
    for (int i = 0; i < 40 && !createButton; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        ringFollows("tab");
        QQuickItem *focused = window->activeFocusItem();
        reached << focused;
        inList = inList || list->isAncestorOf(focused);
        if (focused->objectName() == "createGroupButton") createButton = focused;
    }
    // Round the page past the list, the chat's controls and the composer, back to the sidebar.
    EXPECT_TRUE(inList);
    EXPECT_GE(reached.size(), 6);
    ASSERT_TRUE(createButton);

    // In the list the arrows move the ring; Enter opens the row it stands on.
    for (int i = 0; i < 40 && !list->isAncestorOf(window->activeFocusItem()); ++i) QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_TRUE(list->isAncestorOf(window->activeFocusItem()));
    const auto currentRow = [&] {
        auto *row = list->property("currentItem").value<QQuickItem *>();
        auto *tile = row ? row->property("item").value<QQuickItem *>() : nullptr;
        return tile ? tile->property("conversationId").toString() : QString();
    };
    for (int i = 0; i < 4 && currentRow() != x.id(); ++i) {
        QTest::keyClick(window, Qt::Key_Down);
        ringFollows("down");
    }
    ASSERT_EQ(currentRow(), x.id());
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(test::waitFor([&] { return model.conversation().openId() == x.id(); }, 1000));
    // What was opened takes the typing.
    EXPECT_EQ(window->activeFocusItem(), itemsNamed(window, "composer").value(0));

    // Enter on a focused button: "Tạo nhóm" opens its dialog, walked with Tab, closed from "Hủy".
    for (int i = 0; i < 40 && window->activeFocusItem() != createButton; ++i) QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(window->activeFocusItem(), createButton);
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(test::waitFor([&] { return openDialog(window, "pickPeersDialog") != nullptr; }, 2000));
    settle(300);
    // Members are ticked from the keyboard: Down from the search into the list, Space ticks.
    QObject *picker = openDialog(window, "pickPeersDialog");
    auto *pickList = itemsNamed(window, "pickList").value(0);
    ASSERT_TRUE(pickList);
    for (int i = 0; i < 6 && !pickList->isAncestorOf(window->activeFocusItem()); ++i) QTest::keyClick(window, Qt::Key_Down);
    ASSERT_TRUE(pickList->isAncestorOf(window->activeFocusItem()));
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_EQ(picker->property("chosen").toStringList().size(), 1);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(picker->property("chosen").toStringList().size(), 0);
    EXPECT_TRUE(ring->isVisible());
    bool cancelled = false;
    for (int i = 0; i < 12 && !cancelled; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        ringFollows("dialog tab");
        QQuickItem *focused = window->activeFocusItem();
        if (focused->property("text").toString() == "Hủy" && focused->inherits("QQuickAbstractButton")) {
            QTest::keyClick(window, Qt::Key_Return);
            cancelled = true;
        }
    }
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(test::waitFor([&] { return !openDialog(window, "pickPeersDialog"); }, 2000));
    // "Kết nối theo IP…" from the main menu, keys only: no complaint before anything is typed,
    // and Enter in the field sends the address.
    auto *menuButton = window->findChild<QQuickItem *>("mainMenuButton");
    ASSERT_TRUE(menuButton);
    for (int i = 0; i < 40 && window->activeFocusItem() != menuButton; ++i) QTest::keyClick(window, Qt::Key_Tab);
    ASSERT_EQ(window->activeFocusItem(), menuButton);
    QTest::keyClick(window, Qt::Key_Return);
    settle(300);
    QQuickItem *connectRow = itemsWithText(window, "Kết nối theo IP…").value(0);
    ASSERT_TRUE(connectRow);
    for (int i = 0; i < 12 && window->activeFocusItem() != connectRow; ++i) {
        QTest::keyClick(window, Qt::Key_Down);
        ringFollows("menu");
    }
    ASSERT_EQ(window->activeFocusItem(), connectRow);
    QTest::keyClick(window, Qt::Key_Return);
    settle(400);
    QQuickItem *error = itemsNamed(window, "promptError").value(0);
    EXPECT_TRUE(error == nullptr || error->property("text").toString().isEmpty());
    for (QChar c : QString("127.0.0.1:9")) QTest::keyClick(window, c.toLatin1());
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_SOON_TRUE(itemsNamed(window, "promptField").isEmpty()); // answered and closed
    js(window, "dialogs.closeAll()");
    settle(300);

    // A click takes the ring away: the mouse needs no mark.
    auto *composer = itemsNamed(window, "composer").value(0);
    ASSERT_TRUE(composer);
    QTest::mouseClick(window, Qt::LeftButton, {}, composer->mapToScene(QPointF(20, composer->height() / 2)).toPoint());
    EXPECT_SOON_FALSE(ring->isVisible());
    delete window;
}

TEST_F(Views, MembersDialogFollowsChangesAndOnlyTheCreatorRemoves)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port), c("Chi", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && a.node->peer(c.id()) && b.node->peer(a.id()); }, 10000));
    b.node->addContact(a.id(), "An"); // a colleague's group, not a stranger's request
    const QString gid = a.node->createGroup("Phòng", {b.id()}).id;
    ASSERT_TRUE(test::waitFor([&] { return b.node->group(gid).has_value(); }, 5000));

    // Bình is a member, not the creator: no remove buttons.
    {
        ui::Screens model(b.node.get());
        model.profile().setOnboarded();
        const auto own = ownWindow(model);
        QQuickWindow *window = own->window;
        model.conversation().open("g_" + gid);
        EXPECT_SOON_FALSE(itemsWithText(window, "2 thành viên, 1 người đang trực tuyến").isEmpty());
        QMetaObject::invokeMethod(window->findChild<QObject *>("membersButton"), "clicked");
        EXPECT_SOON_FALSE(itemsWithText(window, "Thành viên (2)").isEmpty());
        EXPECT_SOON_FALSE(itemsWithText(window, "Bình (bạn)").isEmpty());
        settle(150);
        EXPECT_TRUE(itemsNamed(window, "removeMember").isEmpty());
        // An adds Chi on another machine: the open dialog follows.
        a.node->addGroupMembers(gid, {c.id()});
        ASSERT_TRUE(test::waitFor([&] { return !itemsWithText(window, "Thành viên (3)").isEmpty(); }, 5000));
        QQmlExpression(qmlContext(window), window, "dialogs.closeAll()").evaluate();
        settle(300);
    }
    // An created it: a remove button on every row but An's own.
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    model.conversation().open("g_" + gid);
    settle(200);
    QMetaObject::invokeMethod(window->findChild<QObject *>("membersButton"), "clicked");
    EXPECT_SOON_EQ(itemsNamed(window, "removeMember").size(), 2);
    QMetaObject::invokeMethod(itemsNamed(window, "removeMember")[0], "clicked");
    ASSERT_SOON_FALSE(itemsWithText(window, "Mời ra").isEmpty());
    QMetaObject::invokeMethod(itemsWithText(window, "Mời ra").first(), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return !itemsWithText(window, "Thành viên (2)").isEmpty(); }, 5000));
    EXPECT_EQ(itemsNamed(window, "removeMember").size(), 1);
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
}

TEST_F(Views, AFormerMemberCanReadButNotWrite)
{
    const quint16 port = test::privateDiscoveryPort();
    test::NodeBox a("An", port), b("Bình", port);
    ASSERT_TRUE(test::waitFor([&] { return a.node->peer(b.id()) && b.node->peer(a.id()); }, 10000));
    b.node->addContact(a.id(), "An"); // a colleague's group, not a stranger's request
    const QString gid = a.node->createGroup("Phòng", {b.id()}).id;
    ASSERT_TRUE(test::waitFor([&] { return b.node->group(gid).has_value(); }, 5000));
    ui::Screens model(b.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    model.conversation().open("g_" + gid);
    EXPECT_SOON_TRUE(model.composer().canSend());
    EXPECT_SOON_TRUE(isShown(window, "groupMenuButton"));
    EXPECT_EQ(model.composer().sendText("chào"), "");
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages("g_" + gid).size() == 2; }, 5000));
    a.node->removeGroupMember(gid, b.id());
    ASSERT_TRUE(test::waitFor([&] { return !model.composer().canSend(); }, 5000));
    EXPECT_SOON_EQ(model.conversation().headerStatus(), "Bạn không còn là thành viên của nhóm này");
    EXPECT_SOON_TRUE(isShown(window, "formerMemberNotice"));
    EXPECT_SOON_FALSE(isShown(window, "composer"));
    EXPECT_SOON_FALSE(isShown(window, "groupMenuButton"));
    EXPECT_SOON_FALSE(itemsWithText(window, "An đã mời bạn ra khỏi nhóm").isEmpty());
    delete window;
}

// A stranger's groups wait behind one quiet row; opened, one says who made it, and is taken up
// or turned down from there. With PALVERO_SCREENS set, the request is shot there, light and dark.
TEST_F(Views, AStrangersGroupWaitsAsARequestUntilTakenUpOrTurnedDown)
{
    test::NodeBox a("Ngọc", test::privateDiscoveryPort(), false);
    test::TestPeer stranger(*a.node, false, Identity::generate("Hoàng Văn Tư"));
    test::TestPeer lender(*a.node, false, Identity::generate("Vay Nhanh"));
    const auto offer = [&](test::TestPeer &from, const QString &name, const QStringList &texts) {
        MemberMap members;
        members.insert(from.id(), from.identity.name());
        members.insert(a.id(), "Ngọc");
        for (const char *other : {"Mai", "Phúc", "Quân"})
            members.insert(QString::fromLatin1(crypto::sha256(other).toHex().left(40)), other);
        const Group g = Group::create(from.identity, test::uuid(), name, from.id(), members, 1);
        from.send({{"t", "ginfo"}, {"env", g.env.toJson()}});
        for (const QString &t : texts)
            from.send({{"t", "gmsg"}, {"env", GroupMessage::create(from.identity, g.id, test::uuid(), t).env.toJson()}});
        return g.id;
    };
    const QString deal = offer(stranger, "Khuyến mãi cuối năm", {"Chào cả nhà, bên em có ưu đãi 50% cho đơn đầu tiên.",
                                                                 "Ai quan tâm nhắn em nhé!"});
    const QString other = offer(stranger, "Cơ hội đầu tư", {});
    const QString loan = offer(lender, "Vay tiền trong ngày", {});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages("g_" + deal).size() == 2 && NodeTestAccess::groups(*a.node).requests().size() == 3; }));
    a.node->addContact(QString(40, 'c'), "Chị Lan");
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    window->resize(1000, 640);
    settle(200);
    // One row for both, nothing unread; their own rows only once it is opened.
    ASSERT_EQ(itemsNamed(window, "requestsRow").size(), 1);
    EXPECT_FALSE(itemsWithText(window, "3 nhóm từ người lạ").isEmpty());
    EXPECT_TRUE(itemsWithText(window, "Khuyến mãi cuối năm").isEmpty());
    EXPECT_EQ(a.node->totalUnread(), 0);
    QMetaObject::invokeMethod(itemsNamed(window, "requestsRow")[0], "clicked");
    EXPECT_SOON_FALSE(itemsWithText(window, "Khuyến mãi cuối năm").isEmpty());
    EXPECT_SOON_FALSE(itemsWithText(window, "Hoàng Văn Tư mời bạn").isEmpty());

    model.conversation().open("g_" + deal);
    EXPECT_SOON_EQ(model.conversation().headerStatus(), "Lời mời vào nhóm · 5 thành viên");
    EXPECT_SOON_EQ(itemsNamed(window, "requestBanner").size(), 1);
    EXPECT_SOON_TRUE(model.conversation().requestText().startsWith("Hoàng Văn Tư (mã " + fingerprint(stranger.id()) + ") đã thêm bạn vào nhóm."));
    EXPECT_SOON_TRUE(itemsNamed(window, "groupMenuButton").isEmpty());
    EXPECT_SOON_EQ(itemsNamed(window, "composer").size(), 1);
    EXPECT_SOON_FALSE(itemsWithText(window, "Ai quan tâm nhắn em nhé!").isEmpty());
    const QString shots = qEnvironmentVariable("PALVERO_SCREENS");
    if (!shots.isEmpty()) {
        window->findChild<QQuickItem *>("messageList")->forceActiveFocus(); // no caret in the shot
        settle(100);
        EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath("group-request-light.png")));
        state.setDark(true, false);
        settle(400);
        EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath("group-request-dark.png")));
        state.setDark(false, false);
    }

    // Taken up: a group like any other, with the notice it never had.
    ASSERT_EQ(itemsNamed(window, "acceptRequest").size(), 1);
    QMetaObject::invokeMethod(itemsNamed(window, "acceptRequest")[0], "clicked");
    ASSERT_SOON_TRUE(a.node->group(deal).has_value());
    EXPECT_SOON_FALSE(model.conversation().openIsRequest());
    EXPECT_SOON_TRUE(itemsNamed(window, "requestBanner").isEmpty());
    EXPECT_SOON_EQ(itemsNamed(window, "groupMenuButton").size(), 1);
    EXPECT_SOON_FALSE(itemsWithText(window, "Hoàng Văn Tư đã thêm bạn vào nhóm \"Khuyến mãi cuối năm\"").isEmpty());
    EXPECT_SOON_FALSE(itemsWithText(window, "2 nhóm từ người lạ").isEmpty());

    // Turned down: gone from the list and from this machine.
    model.conversation().open("g_" + other);
    ASSERT_SOON_EQ(itemsNamed(window, "declineRequest").size(), 1);
    QMetaObject::invokeMethod(itemsNamed(window, "declineRequest")[0], "clicked");
    ASSERT_SOON_FALSE(itemsWithText(window, "Xóa lời mời").isEmpty());
    QMetaObject::invokeMethod(theOne(window, "confirmButton"), "clicked");
    EXPECT_SOON_FALSE(NodeTestAccess::groups(*a.node).isRequest(other));
    EXPECT_SOON_EQ(model.conversation().openId(), "");
    EXPECT_SOON_FALSE(itemsWithText(window, "1 nhóm từ người lạ").isEmpty());

    // Blocked: its maker too.
    model.conversation().open("g_" + loan);
    ASSERT_SOON_EQ(itemsNamed(window, "blockRequester").size(), 1);
    QMetaObject::invokeMethod(itemsNamed(window, "blockRequester")[0], "clicked");
    ASSERT_SOON_FALSE(itemsWithText(window, "Chặn người này").isEmpty());
    QMetaObject::invokeMethod(theOne(window, "confirmButton"), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return a.node->isBlocked(lender.id()); }));
    EXPECT_SOON_FALSE(NodeTestAccess::groups(*a.node).isRequest(loan));
    EXPECT_SOON_TRUE(itemsNamed(window, "requestsRow").isEmpty());
    delete window;
}

// A node with one contact, "Chị Lan", and its screens.
struct OneContact {
    static ChatNode *adding(test::NodeBox &box, const QString &id)
    {
        box.node->addContact(id, "Chị Lan");
        return box.node.get();
    }
    test::NodeBox a {"An", test::privateDiscoveryPort(), false};
    const QString lan = QString(40, 'c');
    ui::Screens model {adding(a, lan)};
    OneContact() { model.profile().setOnboarded(); }
};

// A pin set while the contacts tab is hidden shows beside the name once the tab opens, not over it.
TEST_F(Views, AFlagSetOnAHiddenTabSitsAfterTheName)
{
    OneContact c;
    QQuickWindow *window = loadRunning(c.model);
    auto *home = itemsNamed(window, "homePage").value(0);
    home->setProperty("contactsTab", true);
    ASSERT_SOON_EQ(itemsNamed(window, "contactMenuButton").size(), 1);
    home->setProperty("contactsTab", false);
    settle(100);
    c.model.home().setPinned(c.lan, true);
    settle(100);
    home->setProperty("contactsTab", true);
    QQuickItem *pin = nullptr, *name = nullptr;
    ASSERT_SOON_TRUE((pin = itemsWithText(window, "push_pin").value(0)) && pin->isVisible());
    for (QQuickItem *t : itemsWithText(window, "Chị Lan"))
        if (t->isVisible() && t->parentItem() == pin->parentItem()) name = t;
    ASSERT_TRUE(name);
    EXPECT_SOON_TRUE(pin->x() >= name->x() + name->width());
    delete window;
}

// With PALVERO_SCREENS set, the open menu is shot there, light and dark.
TEST_F(Views, AContactIsBlockedFromItsMenu)
{
    OneContact c;
    QQuickWindow *window = loadRunning(c.model);
    itemsNamed(window, "homePage").value(0)->setProperty("contactsTab", true);
    ASSERT_SOON_EQ(itemsNamed(window, "contactMenuButton").size(), 1);
    QMetaObject::invokeMethod(itemsNamed(window, "contactMenuButton")[0], "clicked");
    ASSERT_SOON_EQ(itemsNamed(window, "blockContact").size(), 1);
    if (const QString shots = qEnvironmentVariable("PALVERO_SCREENS"); !shots.isEmpty()) {
        settle(300); // the menu's fade-in
        EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath("contact-menu-light.png")));
        state.setDark(true, false);
        settle(400);
        EXPECT_TRUE(window->grabWindow().save(QDir(shots).filePath("contact-menu-dark.png")));
        state.setDark(false, false);
    }
    QMetaObject::invokeMethod(itemsNamed(window, "blockContact")[0], "triggered");
    ASSERT_SOON_FALSE(itemsWithText(window, "Chặn người này").isEmpty());
    QMetaObject::invokeMethod(theOne(window, "confirmButton"), "clicked");
    EXPECT_TRUE(test::waitFor([&] { return c.a.node->isBlocked(c.lan); }));
    delete window;
}

TEST_F(Views, MyQrCodeDecodesToTheOwnLink)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    window->resize(900, 700);
    settle(100);
    js(window, "dialogs.showMyQrCode()");
    settle(400);
    QQuickItem *code = itemsNamed(window, "qrCode").value(0);
    ASSERT_TRUE(code);
    // At 700 px the whole card shows, its last line included, without scrolling.
    QQuickItem *content = itemsNamed(window, "myQrContent").value(0);
    ASSERT_TRUE(content);
    EXPECT_LE(content->property("contentHeight").toDouble(), content->height() + 0.5);
    // It tells how to use the code with what exists: no scanner in the program is promised.
    const QString how = itemsNamed(window, "myQrHow").value(0)->property("text").toString();
    EXPECT_TRUE(how.contains("Chép mã của tôi") && how.contains("camera điện thoại")) << how.toStdString();
    EXPECT_FALSE(itemsWithText(window, model.profile().groupedOwnId()).isEmpty());
    // What is on screen, cut out of the window, goes to an independent decoder.
    const QImage shot = window->grabWindow();
    const QPointF at = code->mapToScene(QPointF(0, 0));
    const QImage cut = shot.copy(QRect(at.toPoint(), QSize(int(code->width()), int(code->height()))));
    const QString png = QDir(QCoreApplication::applicationDirPath()).filePath("my-qr-code.png");
    ASSERT_TRUE(cut.save(png));
    if (QStandardPaths::findExecutable("zbarimg").isEmpty()) {
        delete window;
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    }
    QProcess zbar;
    zbar.start("zbarimg", {"--quiet", "--raw", png});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), "palvero://peer/" + a.id());
    // "Chép mã của tôi" puts the link on the clipboard.
    QMetaObject::invokeMethod(itemsNamed(window, "copyMyCode").value(0), "clicked");
    EXPECT_SOON_EQ(state.clipboardText(), "palvero://peer/" + a.id());
    EXPECT_SOON_FALSE(itemsWithText(window, "Đã chép mã định danh của bạn").isEmpty());
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
}

TEST_F(Views, AddPersonExplainsMistakesAndTheirRealNameReplacesTheSuggestedOne)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    const Identity lan = Identity::generate("Nguyễn Thị Lan");
    js(window, "dialogs.addPerson(id => { App.toast('added ' + id) })");
    settle(300);
    QQuickItem *field = itemsNamed(window, "idField").value(0);
    ASSERT_TRUE(field);
    // A short fingerprint: refused with the reason, nothing added.
    field->setProperty("text", fingerprint(lan.id()));
    QMetaObject::invokeMethod(theOne(window, "confirmButton"), "clicked");
    ASSERT_SOON_FALSE(itemsNamed(window, "idError").isEmpty());
    EXPECT_SOON_TRUE(itemsNamed(window, "idError")[0]->property("text").toString().startsWith("Đây là mã rút gọn 12 ký tự"));
    EXPECT_SOON_FALSE(a.node->peer(lan.id()));
    // Pasting an empty clipboard says so; a link in a sentence shows the fingerprint it names.
    state.copyText("  ");
    QMetaObject::invokeMethod(itemsNamed(window, "pasteButton").value(0), "clicked");
    EXPECT_SOON_EQ(textOf(window, "idError"), "Trong bộ nhớ tạm chưa có gì để dán.");
    state.copyText("Em gửi anh: palvero://peer/" + lan.id() + "?name=Ch%E1%BB%8B%20Lan nhé");
    QMetaObject::invokeMethod(itemsNamed(window, "pasteButton").value(0), "clicked");
    EXPECT_SOON_TRUE(itemsNamed(window, "idError").isEmpty());
    EXPECT_SOON_EQ(textOf(window, "idValid"), "Mã hợp lệ · " + fingerprint(lan.id()));
    QMetaObject::invokeMethod(theOne(window, "confirmButton"), "clicked");
    settle(300);
    // Added under the link's name, and a stored contact.
    ASSERT_TRUE(a.node->peer(lan.id()));
    EXPECT_EQ(a.node->peer(lan.id())->contact->name, "Chị Lan");
    EXPECT_TRUE(a.node->store().contacts.contains(lan.id()));
    EXPECT_TRUE(itemsNamed(window, "addPersonDialog").isEmpty());
    // Met later through a relay: the name they signed replaces the suggestion.
    test::TestPeer met(*a.node, true, lan);
    EXPECT_TRUE(test::waitFor([&] { return a.node->peer(lan.id())->contact->name == "Nguyễn Thị Lan"; }, 2000));
    delete window;
}

TEST_F(Views, DiagnosticsShowsTheSummaryAndCopiesIt)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    Diagnostics diagnostics(a.node.get());
    QQuickWindow *window = loadRunning(model);
    state.setDiagnostics(&diagnostics);
    js(window, "dialogs.showDiagnostics()");
    settle(400);
    QQuickItem *text = itemsNamed(window, "diagnosticsText").value(0);
    ASSERT_TRUE(text);
    const QString shown = text->property("text").toString();
    EXPECT_TRUE(shown.startsWith("Palvero " PALVERO_VERSION " (linux ")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString("Cổng chat: %1").arg(a.node->port())));
    QMetaObject::invokeMethod(itemsNamed(window, "copyDiagnostics").value(0), "clicked");
    EXPECT_SOON_EQ(state.clipboardText().section('\n', 0, 9), shown.section('\n', 0, 9));
    EXPECT_SOON_FALSE(itemsWithText(window, "Đã chép thông tin chẩn đoán").isEmpty());
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
    state.setDiagnostics(nullptr);
}

TEST_F(Views, TheCurtainCoversOpenDialogsUntilTheRightPassword)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    const AppLock::Verifier v = test::run(AppLock::create("1234"));
    AppSettings s = a.node->settings();
    s.lockHash = v.hash;
    s.lockSalt = v.salt;
    test::run(a.node->applySettings(s));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    ui::LockGate gate(a.node.get());
    QQuickWindow *window = loadRunning(model);
    state.setLock(&gate);
    settle(300);
    QObject *curtain = window->findChild<QObject *>("lockCurtain");
    ASSERT_TRUE(curtain);
    EXPECT_TRUE(curtain->property("visible").toBool()); // a password set: locked from the start
    gate.unlock("1234");
    ASSERT_TRUE(test::waitFor([&] { return !curtain->property("visible").toBool(); }, 5000));

    // A dialog open when the lock comes stays, under the curtain.
    js(window, "dialogs.showMyQrCode()");
    settle(300);
    gate.lock();
    EXPECT_SOON_TRUE(curtain->property("visible").toBool());
    QObject *qr = nullptr;
    for (QObject *d : window->findChildren<QObject *>("myQrDialog"))
        if (d->property("opened").toBool()) qr = d;
    ASSERT_TRUE(qr);
    EXPECT_GT(curtain->property("z").toReal(), qr->property("z").toReal());
    // A wrong password says so and leaves the field empty, so the next one is not appended to it.
    test::ManualClock clock(QDateTime::currentMSecsSinceEpoch());
    QQuickItem *field = itemsNamed(window, "lockPassword").value(0);
    QQuickItem *unlock = itemsNamed(window, "unlockButton").value(0);
    for (int wrong = 1; wrong <= 3; ++wrong) {
        field->setProperty("text", "0000");
        QMetaObject::invokeMethod(unlock, "clicked");
        ASSERT_TRUE(test::waitFor([&] { return !gate.busy(); }, 5000));
        EXPECT_EQ(field->property("text").toString(), "");
    }
    EXPECT_TRUE(field->hasActiveFocus());
    // From the third, the wait counts down on the curtain, with the button off until it is over.
    QQuickItem *error = itemsNamed(window, "lockError").value(0);
    EXPECT_EQ(error->property("text").toString(), "Mật khẩu chưa đúng. Thử lại sau 5 giây");
    EXPECT_FALSE(unlock->isEnabled());
    clock.now += 2000;
    EXPECT_TRUE(test::waitFor([&] { return error->property("text").toString() == "Mật khẩu chưa đúng. Thử lại sau 3 giây"; }, 3000))
        << error->property("text").toString().toStdString();
    clock.now += 3000;
    ASSERT_TRUE(test::waitFor([&] { return unlock->isEnabled(); }, 3000));
    EXPECT_EQ(error->property("text").toString(), "Mật khẩu chưa đúng");
    // The note tells a user what they can do, not which line of which file to delete.
    const QString note = itemsNamed(window, "lockNote").value(0)->property("text").toString();
    EXPECT_FALSE(note.contains("lockHash")) << note.toStdString();
    EXPECT_TRUE(note.contains("quản trị")) << note.toStdString();
    // The right one lifts the curtain and the dialog is still there.
    field->setProperty("text", "1234");
    QMetaObject::invokeMethod(unlock, "clicked");
    ASSERT_TRUE(test::waitFor([&] { return !curtain->property("visible").toBool(); }, 5000));
    EXPECT_TRUE(qr->property("opened").toBool());
    js(window, "dialogs.closeAll()");
    settle(300);

    // "Khóa ngay" in the main menu brings the curtain at once.
    QObject *lockNow = window->findChild<QObject *>("lockNowItem");
    ASSERT_TRUE(lockNow);
    QMetaObject::invokeMethod(lockNow, "triggered");
    ASSERT_TRUE(test::waitFor([&] { return curtain->property("visible").toBool(); }, 2000));
    gate.unlock("1234");
    ASSERT_TRUE(test::waitFor([&] { return !curtain->property("visible").toBool(); }, 5000));
    // A new password that does not match says so in its dialog, which stays open.
    js(window, "dialogs.changeAppPassword(null)");
    settle(300);
    itemsNamed(window, "newPassword").value(0)->setProperty("text", "abcd");
    itemsNamed(window, "repeatPassword").value(0)->setProperty("text", "abce");
    QMetaObject::invokeMethod(itemsNamed(window, "savePassword").value(0), "clicked");
    QQuickItem *problem = nullptr;
    ASSERT_TRUE(test::waitFor([&] { return (problem = itemsNamed(window, "passwordProblem").value(0)) != nullptr; }, 5000));
    EXPECT_FALSE(problem->property("text").toString().isEmpty());
    EXPECT_TRUE(openDialog(window, "passwordDialog"));
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
    state.setLock(nullptr);
}

TEST_F(Views, SettingsSaveTheWorkingCopyAndKeepWhatTookEffectAtOnce)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    const QString stranger = "0123456789abcdef0123456789abcdef01234567";
    test::run(a.node->block(stranger));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    // Waits for what it says rather than a fixed time: the whole suite runs two at a time.
    const auto openSettings = [&] {
        js(window, "dialogs.showSettings()");
        test::waitFor([&] {
            QObject *d = openDialog(window, "settingsDialog");
            return d && d->property("opened").toBool() && !itemsNamed(window, "saveSettings").isEmpty();
        }, 5000);
        return QPointer<QObject>(openDialog(window, "settingsDialog"));
    };
    const auto save = [&] {
        QMetaObject::invokeMethod(itemsNamed(window, "saveSettings").value(0), "clicked");
        settle(400);
    };
    const auto shows = [&](const QString &text) { return test::waitFor([&] { return !itemsWithText(window, text).isEmpty(); }, 5000); };

    // Another rule, then "Hủy": the old rule stays.
    QPointer<QObject> settings = openSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(itemsNamed(window, "bridgeStatus").value(0)->property("text").toString(), "Đang tắt");
    QMetaObject::invokeMethod(itemsNamed(window, "rule-nobody").value(0), "clicked");
    js(window, "dialogs.closeAll()");
    EXPECT_SOON_EQ(a.node->settings().reachPolicy, ReachRule::contacts);

    // Unblocking is immediate; a port outside 1..65535 is refused; "abc" saves 45900.
    settings = openSettings();
    ASSERT_FALSE(itemsNamed(window, "blocked-" + stranger).isEmpty());
    EXPECT_FALSE(itemsWithText(window, "Người lạ").isEmpty());
    QMetaObject::invokeMethod(itemsNamed(window, "unblockButton").value(0), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return !a.node->isBlocked(stranger); }, 3000));
    EXPECT_TRUE(shows("Đã chặn 0 người"));
    QMetaObject::invokeMethod(itemsNamed(window, "rule-nobody").value(0), "clicked");
    itemsNamed(window, "portField").value(0)->setProperty("text", "70000");
    save();
    EXPECT_TRUE(shows("Cổng phải là một số từ 1 đến 65535."));
    EXPECT_EQ(a.node->settings().bridgePort, 45900);
    itemsNamed(window, "portField").value(0)->setProperty("text", "abc");
    save();
    EXPECT_TRUE(test::waitFor([&] { return (!settings || !settings->property("opened").toBool())
                                           && a.node->settings().reachPolicy == ReachRule::nobody; }, 5000)); // saved and closed
    EXPECT_EQ(a.node->settings().reachPolicy, ReachRule::nobody);
    EXPECT_EQ(a.node->settings().bridgePort, 45900);
    EXPECT_FALSE(a.node->isBlocked(stranger)); // not blocked again by the save

    // Turning the bridge on with an empty host fills the default one.
    settings = openSettings();
    itemsNamed(window, "hostField").value(0)->setProperty("text", "");
    QQuickItem *bridge = itemsNamed(window, "bridgeSwitch").value(0);
    const auto flip = [&] {
        QMetaObject::invokeMethod(bridge, "toggle");
        QMetaObject::invokeMethod(bridge, "toggled"); // as a click does
        settle(50);
    };
    if (bridge->property("checked").toBool()) flip(); // on by default: off first
    ASSERT_FALSE(bridge->property("checked").toBool());
    EXPECT_FALSE(itemsNamed(window, "hostField").value(0)->isEnabled());
    flip();
    EXPECT_EQ(itemsNamed(window, "hostField").value(0)->property("text").toString(), model.settings().defaultBridgeHost());

    // A password set from here, then "Lưu": it stays, and the tile says so.
    QMetaObject::invokeMethod(itemsNamed(window, "passwordTile").value(0), "clicked");
    settle(300);
    itemsNamed(window, "newPassword").value(0)->setProperty("text", "123");
    itemsNamed(window, "repeatPassword").value(0)->setProperty("text", "123");
    QMetaObject::invokeMethod(itemsNamed(window, "savePassword").value(0), "clicked");
    settle(200);
    EXPECT_FALSE(a.node->settings().lockEnabled()); // too short: nothing changes
    itemsNamed(window, "newPassword").value(0)->setProperty("text", "1234");
    itemsNamed(window, "repeatPassword").value(0)->setProperty("text", "1234");
    QMetaObject::invokeMethod(itemsNamed(window, "savePassword").value(0), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return a.node->settings().lockEnabled(); }, 5000));
    EXPECT_TRUE(shows("Đang bật mật khẩu mở app"));
    save();
    EXPECT_TRUE(a.node->settings().lockEnabled());
    EXPECT_TRUE(test::run(AppLock::verify("1234", a.node->settings().lockHash, a.node->settings().lockSalt)));
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
}

// Versions seen on the LAN, "Kiểm tra ngay" with an unsaved dialog, and the offer and progress
// dialogs as the update flow drives them.
TEST_F(Views, UpdatesFromTheBannerTheSettingsAndTheFlow)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    Updates updates(a.node.get());
    QQuickWindow *window = loadRunning(model);
    state.setUpdates(&updates);
    Announcement peer;
    peer.id = QString(40, 'c');
    peer.name = "Bình";
    peer.version = "0.15.0";
    peer.address = QHostAddress("127.0.0.1");
    peer.port = 4000;
    NodeTestAccess::hearAnnouncement(*a.node, peer);
    ASSERT_SOON_EQ(model.settings().newerVersionAround(), "0.15.0");
    // Announcements reach the screens a few times a second at most.
    ASSERT_SOON_FALSE(itemsNamed(window, "versionBanner").isEmpty());
    QQuickItem *banner = itemsNamed(window, "versionBanner").value(0);
    EXPECT_SOON_TRUE(banner->isVisible());
    EXPECT_FALSE(itemsWithText(window, "Máy khác đang chạy bản 0.15.0. Bạn đang dùng " PALVERO_VERSION ".").isEmpty());

    // The address alone is stored; the unsaved switch is not.
    js(window, "dialogs.showSettings()");
    EXPECT_SOON_FALSE(itemsWithText(window, "Bản 0.15.0: 1 máy").isEmpty());
    const bool notifications = a.node->settings().notifications;
    const auto lockChoice = [&] { return itemsNamed(window, "autoLock").value(0)->property("displayText").toString(); };
    EXPECT_EQ(lockChoice(), "15 phút");
    js(window, "dialogs.shown[0].set('notifications', " + QString(notifications ? "false" : "true") + ")");
    EXPECT_EQ(lockChoice(), "15 phút"); // an edit elsewhere keeps the choice shown
    // Without an address there is nothing to check: the button waits for one.
    itemsNamed(window, "updateUrlField").value(0)->setProperty("text", "  ");
    EXPECT_FALSE(itemsNamed(window, "checkUpdatesNow").value(0)->isEnabled());
    itemsNamed(window, "updateUrlField").value(0)->setProperty("text", " http://192.168.1.5/update.json ");
    EXPECT_TRUE(itemsNamed(window, "checkUpdatesNow").value(0)->isEnabled());
    QMetaObject::invokeMethod(itemsNamed(window, "checkUpdatesNow").value(0), "clicked");
    ASSERT_TRUE(test::waitFor([&] { return a.node->settings().updateUrl == "http://192.168.1.5/update.json"; }, 3000));
    EXPECT_EQ(a.node->settings().notifications, notifications);
    ASSERT_TRUE(test::waitFor([&] { return !updates.busy(); }, 3000));
    js(window, "dialogs.closeAll()");
    settle(300);

    Q_EMIT updates.offered("0.15.0", "Sửa lỗi gửi file");
    settle(300);
    QPointer<QObject> offer = openDialog(window, "updateOffer");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->property("title").toString(), "Đã có bản 0.15.0");
    EXPECT_FALSE(itemsWithText(window, "Sửa lỗi gửi file").isEmpty());
    QMetaObject::invokeMethod(itemsNamed(window, "installUpdate").value(0), "clicked");
    EXPECT_SOON_TRUE(!offer || !offer->property("opened").toBool());

    Q_EMIT updates.downloadStarted("0.15.0");
    settle(300);
    QPointer<QObject> progress = openDialog(window, "updateProgress");
    ASSERT_TRUE(progress);
    const auto shown = [&] { return itemsNamed(window, "updateProgressText").value(0)->property("text").toString(); };
    EXPECT_EQ(shown(), "Đang kết nối…");
    Q_EMIT updates.progress(50, 200);
    EXPECT_EQ(shown(), "25%");
    Q_EMIT updates.progress(50, 0); // no usable total
    EXPECT_EQ(shown(), "Đang kết nối…");
    Q_EMIT updates.progress(199, 200);
    EXPECT_EQ(shown(), "99%");
    Q_EMIT updates.downloadEnded();
    EXPECT_SOON_TRUE(!progress || !progress->property("opened").toBool());
    delete window;
    state.setUpdates(nullptr);
}

// The cloud after the fingerprint follows the bridge client; only a failure can be clicked, and
// it explains itself.
TEST_F(Views, TheBridgeIconFollowsTheClient)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    const auto icon = [&] { return itemsNamed(window, "bridgeIcon").value(0); };
    EXPECT_FALSE(icon()); // nothing configured: not shown
    const auto use = [&](quint16 port) {
        AppSettings s = a.node->settings();
        s.bridgeEnabled = true;
        s.bridgeHost = "127.0.0.1";
        s.bridgePort = port;
        test::run(a.node->applySettings(s));
    };

    // Accepted but never greeted: connecting.
    TcpListener silent;
    std::vector<std::shared_ptr<SocketTransport>> held;
    silent.onConnection = [&](int fd) { held.push_back(std::make_shared<SocketTransport>(fd)); };
    silent.listen(QHostAddress::LocalHost, 0);
    use(silent.serverPort());
    ASSERT_TRUE(test::waitFor([&] { return icon() && model.settings().bridgeState() == "connecting"; }));
    EXPECT_SOON_EQ(icon()->property("tip").toString(), "Đang kết nối máy trung chuyển");
    EXPECT_SOON_EQ(icon()->property("name").toString(), "cloud_off");

    BridgeServerConfig c;
    c.listen = QHostAddress::LocalHost;
    c.port = 0;
    auto server = std::make_unique<BridgeServer>(c);
    ASSERT_TRUE(server->listen());
    const quint16 port = server->port();
    use(port);
    ASSERT_TRUE(test::waitFor([&] { return model.settings().bridgeState() == "online"; }));
    EXPECT_SOON_EQ(icon()->property("tip").toString(), QString("Kết nối từ xa đang bật (127.0.0.1:%1)").arg(port));
    EXPECT_SOON_EQ(icon()->property("name").toString(), "cloud_done");
    js(window, "dialogs.showSettings()");
    EXPECT_SOON_EQ(textOf(window, "bridgeStatus"), QString("Đã kết nối 127.0.0.1:%1").arg(port));
    js(window, "dialogs.closeAll()");
    settle(300);

    // The server goes: failed, and a click explains what to do.
    server.reset();
    ASSERT_TRUE(test::waitFor([&] { return model.settings().bridgeState() == "failed"; }));
    settle(100);
    EXPECT_EQ(icon()->property("tip").toString(),
              "Chưa kết nối được máy trung chuyển. Trong cơ quan bạn vẫn nhắn tin bình thường. Bấm để xem cần làm gì.");
    // After the next try the system's words say the port is closed.
    ASSERT_TRUE(test::waitFor([&] { return model.settings().bridgeError().contains("refused", Qt::CaseInsensitive); }, 5000));
    QMetaObject::invokeMethod(itemsNamed(window, "homePage").value(0), "explainBridgeFailure");
    settle(300);
    QPointer<QObject> problem = openDialog(window, "problemDialog");
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->property("title").toString(), "Kết nối từ xa");
    EXPECT_TRUE(problem->property("message").toString().startsWith("Máy trung chuyển từ chối kết nối."));
    EXPECT_TRUE(problem->property("message").toString().endsWith("Mở Cài đặt để kiểm tra địa chỉ, cổng và mã đơn vị."));
    EXPECT_EQ(problem->property("details").toString(), model.settings().bridgeError());
    js(window, "dialogs.closeAll()");
    settle(300);
    delete window;
}

} // namespace

namespace {

// A node's window with a call controller over an engine the test drives.
struct CallWindow {
    test::FakeEngine engine {"b"};
    ui::CallController controller;
    CallWindow(ChatNode &node) : controller(&node, &engine) {}
};

} // namespace

TEST_F(Views, CallScreensFollowTheCall)
{
    const quint16 off = test::privateDiscoveryPort();
    test::NodeBox a("An", off, false), b("Bình", off, false), c("Chi", off, false);
    test::run(a.node->connectTo("127.0.0.1", b.node->port()));
    test::run(c.node->connectTo("127.0.0.1", b.node->port()));
    ASSERT_TRUE(test::waitFor([&] { return b.node->peer(a.id()) && b.node->peer(c.id()) && b.node->peer(c.id())->connected(); }));
    b.node->addContact(a.id(), "An");
    b.store->contacts.remove(c.id()); // met on the LAN, never kept: a stranger
    ui::Screens model(b.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    CallWindow mine(*b.node);
    state.setCalls(&mine.controller);
    test::FakeEngine engineA("a"), engineC("c");
    ui::CallController callerA(a.node.get(), &engineA), callerC(c.node.get(), &engineC);
    const auto text = [&](const char *name) {
        QQuickItem *i = itemsNamed(window, name).value(0);
        return i ? i->property("text").toString() : QString("<none>");
    };
    const auto shown = [&](const char *name) { return !itemsNamed(window, name).isEmpty(); };
    const auto click = [&](const char *name) { QMetaObject::invokeMethod(itemsNamed(window, name).value(0), "clicked"); };

    // The call buttons of the open conversation.
    model.conversation().open(a.id());
    ASSERT_SOON_TRUE(shown("audioCallButton") && shown("videoCallButton"));
    EXPECT_SOON_TRUE(itemsNamed(window, "videoCallButton")[0]->isEnabled());

    // A contact calls: the card names them, with no stranger box.
    callerA.startCall(b.id(), false);
    ASSERT_TRUE(test::waitFor([&] { return shown("incomingCard"); }));
    EXPECT_EQ(text("callerName"), "An");
    EXPECT_FALSE(shown("strangerBox"));
    EXPECT_FALSE(shown("blockCallerButton"));
    EXPECT_FALSE(itemsNamed(window, "videoCallButton")[0]->isEnabled()); // busy
    click("acceptButton");
    ASSERT_TRUE(test::waitFor([&] { return shown("callStage"); }));
    EXPECT_FALSE(shown("incomingCard"));
    EXPECT_EQ(text("stageName"), "An");
    EXPECT_EQ(text("stageStatus"), "Đang kết nối…");
    // An audio call has no camera controls and no preview.
    EXPECT_TRUE(shown("micButton"));
    EXPECT_FALSE(shown("cameraButton") || shown("switchCameraButton") || shown("preview"));
    ASSERT_TRUE(test::waitFor([&] { return engineA.pc() && engineA.pc()->remote && mine.engine.pc(); }));
    engineA.pc()->setState(ui::PeerConnectionState::Connected);
    mine.engine.pc()->setState(ui::PeerConnectionState::Connected);
    ASSERT_TRUE(test::waitFor([&] { return text("stageStatus") == "00:00"; }));
    callerA.toggleMic();
    ASSERT_TRUE(test::waitFor([&] { return text("peerOff") == "Đang tắt tiếng"; }));
    click("micButton");
    EXPECT_FALSE(mine.controller.micOn());
    EXPECT_EQ(itemsNamed(window, "micButton")[0]->property("tip").toString(), "Bật tiếng");
    click("hangUpButton");
    ASSERT_TRUE(test::waitFor([&] { return !shown("callStage") && !callerA.inCall(); }));

    // A stranger's video call: "Người lạ", the fingerprint box and the block button.
    callerC.startCall(b.id(), true);
    ASSERT_TRUE(test::waitFor([&] { return shown("incomingCard"); }));
    EXPECT_EQ(text("callerName"), "Người lạ");
    EXPECT_TRUE(shown("strangerBox"));
    EXPECT_TRUE(shown("blockCallerButton"));
    click("acceptButton");
    ASSERT_TRUE(test::waitFor([&] { return shown("callStage") && engineC.pc() && mine.engine.pc(); }));
    EXPECT_TRUE(shown("cameraButton") && shown("switchCameraButton") && shown("preview"));
    // The peer's picture covers the stage once its video track arrives...
    Q_EMIT mine.engine.pc()->track("video", std::make_shared<test::FakeStream>());
    ASSERT_TRUE(test::waitFor([&] { return shown("remoteVideo"); }));
    EXPECT_FALSE(shown("stageName"));
    // ...and gives way to the avatar and name when the peer turns its camera off.
    engineC.pc()->setState(ui::PeerConnectionState::Connected);
    mine.engine.pc()->setState(ui::PeerConnectionState::Connected);
    callerC.toggleCamera();
    ASSERT_TRUE(test::waitFor([&] { return text("peerOff") == "Đã tắt camera"; }));
    EXPECT_FALSE(shown("remoteVideo"));
    EXPECT_TRUE(shown("stageName"));
    click("cameraButton");
    EXPECT_FALSE(shown("preview"));
    callerC.hangUp();
    ASSERT_TRUE(test::waitFor([&] { return !shown("callStage"); }));
    state.setCalls(nullptr);
    delete window;
}

// Bubbles stay where the list puts them: 40 quick own messages, scrolled up and back, keep the own
// bubbles in line, and nothing of the list is drawn over the header or the composer (under the
// software renderer, shapes that left the list's clip used to be drawn anyway).
TEST_F(Views, MessageListDrawsItsBubblesInPlace)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    test::TestPeer x(*a.node);
    x.pump();
    for (int i = 0; i < 60; ++i)
        x.send({{"t", "msg"}, {"id", test::uuid().toStdString()},
                {"text", QString("tin nhắn số %1 %2").arg(i).arg(QString(i % 7 * 20, 'x')).toStdString()}});
    ASSERT_TRUE(test::waitFor([&] { return a.node->messages(x.id()).size() == 60; }, 10000));
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    ASSERT_EQ(window->rendererInterface()->graphicsApi(), QSGRendererInterface::Software);
    window->resize(1000, 700);
    model.conversation().open(x.id());
    settle(300);
    for (int i = 0; i < 40; ++i) {
        const QString text = i % 5 == 0 ? QString("ok") : QString("tin nhanh %1 %2").arg(i).arg(QString(i % 9 * 20, 'y'));
        QCoro::Task<ChatItem> sent = a.node->sendText(x.id(), text);
        test::run(std::move(sent));
        if (i % 6 == 0) x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", QString(i * 4, 'z').toStdString()}});
        settle(10);
    }
    settle(300);
    auto *list = window->findChild<QQuickItem *>("messageList");
    ASSERT_TRUE(list);
    // The right edges of the own bubbles on screen.
    auto ownRightEdges = [&] {
        QList<double> edges;
        std::function<void(QQuickItem *, bool)> walk = [&](QQuickItem *item, bool out) {
            if (!item->isVisible()) return;
            if (item->property("isGroup").isValid()) out = item->property("out").toBool(); // a message run
            if (item->property("peerId").isValid() && item->width() != item->implicitWidth())
                ADD_FAILURE() << "an avatar " << item->width() << " px wide";
            if (item->objectName() == "bubble" && out) {
                const QPointF r = item->mapToItem(list, QPointF(item->width(), item->height() / 2));
                if (r.y() >= 0 && r.y() <= list->height()) edges << r.x();
            }
            for (QQuickItem *child : item->childItems()) walk(child, out);
        };
        walk(list, false);
        std::sort(edges.begin(), edges.end());
        return edges;
    };
    const QList<double> atStart = ownRightEdges();
    ASSERT_GE(atStart.size(), 5);
    EXPECT_NEAR(atStart.first(), atStart.last(), 0.5);

    const QPointF topLeft = list->mapToScene(QPointF(0, 0));
    const QRect header(int(topLeft.x()), 0, int(list->width()), int(topLeft.y()) - 1);
    const int bottom = int(topLeft.y() + list->height()) + 1;
    const QRect composer(int(topLeft.x()), bottom, int(list->width()), window->height() - bottom);
    list->forceActiveFocus(); // no blinking caret in the composer
    settle(50);
    const QImage before = window->grabWindow();
    auto scroll = [&](double by) {
        for (int step = 0; step < 150; ++step) {
            list->setProperty("contentY", list->property("contentY").toReal() + by);
            settle(5);
            const QImage now = window->grabWindow();
            if (now.copy(header) != before.copy(header) || now.copy(composer) != before.copy(composer)) {
                ADD_FAILURE() << "drawn outside the list at contentY " << list->property("contentY").toReal();
                return;
            }
        }
    };
    scroll(-3);
    scroll(3);
    const QList<double> back = ownRightEdges();
    ASSERT_GE(back.size(), 5);
    EXPECT_NEAR(back.first(), back.last(), 0.5);
    EXPECT_NEAR(back.first(), atStart.first(), 0.5);
    delete window;
}

// The longest status of the chat header and the composer's hint are shown whole at the narrowest
// window, at 800 px, where the header's buttons (the call buttons among them) leave the least
// room, and in a wide window with the fingerprint chip beside them.
TEST_F(Views, LongStatusAndHintFitAtNarrowAndMiddleWidths)
{
    test::NodeBox a("An", test::privateDiscoveryPort(), false);
    QString peer;
    {
        test::TestPeer x(*a.node, false, Identity::generate("Lê Minh Châu"));
        peer = x.id();
        x.send({{"t", "msg"}, {"id", test::uuid().toStdString()}, {"text", "chào"}});
        ASSERT_TRUE(test::waitFor([&] { return a.node->messages(peer).size() == 1; }));
        x.ours->close();
    }
    ui::Screens model(a.node.get());
    model.profile().setOnboarded();
    QQuickWindow *window = loadRunning(model);
    CallWindow calls(*a.node);
    state.setCalls(&calls.controller);
    window->resize(1000, 640);
    model.conversation().open(peer);
    settle(300);
    auto shown = [&](const char *name) {
        QQuickItem *found = nullptr;
        for (QQuickItem *item : window->findChildren<QQuickItem *>(name))
            if (item->isVisible() && item->window()) found = item;
        return found;
    };
    for (int width : {420, 800, 1200}) {
        SCOPED_TRACE(width);
        window->resize(width, 640);
        settle(400); // the narrow layout builds its own chat page
        QQuickItem *status = shown("chatStatus");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->property("text").toString(), "Ngoại tuyến · tin nhắn sẽ gửi khi có kết nối");
        EXPECT_FALSE(status->property("truncated").toBool());
        EXPECT_GE(status->height() + 0.5, status->implicitHeight());
        EXPECT_LE(status->mapToScene(QPointF(status->width(), 0)).x(), width);
        // A short name is never cut, also beside the call buttons of a narrow window.
        QQuickItem *title = shown("chatTitle");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->property("text").toString(), "Lê Minh Châu");
        EXPECT_FALSE(title->property("truncated").toBool());
        // The header grows instead of pushing the status under the messages.
        QQuickItem *list = shown("messageList");
        ASSERT_TRUE(list);
        EXPECT_LE(status->mapToScene(QPointF(0, status->height())).y(), list->mapToScene(QPointF(0, 0)).y());
        QQuickItem *hint = shown("composerHint");
        ASSERT_TRUE(hint);
        EXPECT_FALSE(hint->property("truncated").toBool());
        EXPECT_GE(hint->parentItem()->height(), hint->y() + hint->implicitHeight());
        // The fingerprint chip where it leaves the status its room, its icon elsewhere.
        EXPECT_EQ(shown("fingerprintChip") != nullptr, width == 1200);
    }
    delete window;
    state.setCalls(nullptr);
}

// The welcome asks for a name only while the name is still the machine's.
TEST_F(Views, WelcomeOnlyWhileNamedAfterTheMachine)
{
    for (const bool machineName : {true, false}) {
        SCOPED_TRACE(machineName);
        test::NodeBox a(machineName ? QHostInfo::localHostName() : QString("Lan Anh"), test::privateDiscoveryPort(), false);
        ui::Screens model(a.node.get());
        const auto own = ownWindow(model);
        settle(100);
        QObject *dialog = nullptr;
        for (QObject *o : own->window->findChildren<QObject *>("welcomeDialog")) dialog = o;
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->property("visible").toBool(), machineName);
    }
}
