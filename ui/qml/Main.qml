import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Palvero

// The root window. Layers from the bottom: the routes, dialogs and menus (popups in the
// window's overlay), the lock curtain, the call overlay, the keyboard's focus ring.
ApplicationWindow {
    id: window
    width: App.windowWidth
    height: App.windowHeight
    minimumWidth: 420
    minimumHeight: 520
    visible: true
    // The desktop shell owns the title from here on (it carries the unread badge).
    title: "Palvero"
    font.family: Theme.fontFamily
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
        App.requestClose()
    }

    Connections {
        target: App
        function onShowRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
        function onToastRequested(text) { toastItem.show(text) }
    }

    // The update flow runs outside any one screen; its questions appear over whatever is shown.
    Connections {
        target: App.updates
        function onOffered(version, notes) { dialogLayer.showUpdateOffer(version, notes, yes => App.updates.answer(yes)) }
        function onDownloadStarted(version) { dialogLayer.showUpdateProgress(version) }
    }

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.primary
    Material.primary: Theme.primary
    Material.foreground: Theme.onSurface
    Material.background: Theme.schemeSurface
    color: Theme.background

    StackView {
        id: routes
        objectName: "routes"
        anchors.fill: parent
        initialItem: App.failed ? failedPage : (App.started ? runningPage : null)
        // Hidden under the lock, so no screen reader reads the conversations through the curtain.
        visible: !(App.lock && App.lock.locked)
    }
    // The node or the failure arrives after the window exists.
    Connections {
        target: App
        function onChanged() {
            if (routes.depth === 0 && (App.failed || App.started))
                routes.push(App.failed ? failedPage : runningPage, {}, StackView.Immediate)
        }
    }

    Component {
        id: runningPage
        HomePage {}
    }
    Component {
        id: failedPage
        StartupError {
            errorText: App.errorText
            advice: App.advice
        }
    }

    Dialogs { id: dialogLayer }
    Toast { id: toastItem; overDialogs: dialogLayer.shown.length > 0 }
    LockCurtain {}

    // Above every route and dialog; present only while a call rings or runs.
    CallOverlay { dialogs: dialogLayer }
    FocusRing {}
}
