import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import "controls"
import "dialogs"
import "home"
import "lock"
import "call"

// The root window. Layers from the bottom: the routes, dialogs and menus (popups in the
// window's overlay), the lock curtain, the call overlay, the keyboard's focus ring.
ApplicationWindow {
    id: window
    width: app.windowWidth
    height: app.windowHeight
    minimumWidth: 420
    minimumHeight: 520
    visible: true
    // The desktop shell owns the title from here on (it carries the unread badge).
    title: "Palvero"
    font.family: theme.fontFamily
    property alias dialogs: dialogLayer
    property alias toast: toastItem

    // Centred once at start; the user may move it afterwards.
    Component.onCompleted: {
        x = Screen.virtualX + (Screen.desktopAvailableWidth - width) / 2
        y = Screen.virtualY + (Screen.desktopAvailableHeight - height) / 2
        // The one tip every control shares: opaque, so what lies under it does not show through.
        const tip = routes.ToolTip.toolTip
        if (tip && tip.background) tip.background.opacity = 1
    }

    onClosing: (close) => {
        close.accepted = false
        app.requestClose()
    }

    Connections {
        target: app
        function onShowRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
        function onToastRequested(text) { toastItem.show(text) }
    }

    // The update flow runs outside any one screen; its questions appear over whatever is shown.
    Connections {
        target: updates
        function onOffered(version, notes) { dialogLayer.showUpdateOffer(version, notes, yes => updates.answer(yes)) }
        function onDownloadStarted(version) { dialogLayer.showUpdateProgress(version) }
    }

    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.accent: theme.primary
    Material.primary: theme.primary
    Material.foreground: theme.onSurface
    Material.background: theme.schemeSurface
    color: theme.background

    StackView {
        id: routes
        objectName: "routes"
        anchors.fill: parent
        initialItem: app.failed ? failedPage : (app.started && node ? runningPage : null)
        // Hidden under the lock, so no screen reader reads the conversations through the curtain.
        visible: !(lockGate && lockGate.locked)
    }
    // The node or the failure arrives after the window exists.
    Connections {
        target: app
        function onChanged() {
            if (routes.depth === 0 && (app.failed || (app.started && node)))
                routes.push(app.failed ? failedPage : runningPage, {}, StackView.Immediate)
        }
    }

    Component {
        id: runningPage
        HomePage {}
    }
    Component {
        id: failedPage
        StartupError {
            errorText: app.errorText
            advice: app.advice
        }
    }

    Dialogs { id: dialogLayer }
    Toast { id: toastItem; overDialogs: dialogLayer.shown.length > 0 }
    LockCurtain {}

    // Above every route and dialog; present only while a call rings or runs.
    CallOverlay { controller: calls; dialogs: dialogLayer }
    FocusRing {}
}
