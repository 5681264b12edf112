import QtQuick
import Palvero
import QtQuick.Controls
import QtQuick.Controls.Material

// The frame every dialog shares: a modal card inside the window (never a separate window, so
// the lock curtain can cover it), closed by Esc or a click outside.
Dialog {
    id: dialog
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    topPadding: 20
    Material.background: Theme.surfaceContainerHigh
    Material.foreground: Theme.onSurface
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.4) }
    background: Rectangle {
        radius: 28
        color: Theme.surfaceContainerHigh
    }
    // An open dialog stays under the lock's curtain, hidden, so no screen reader reads it there.
    readonly property bool covered: App.lock !== null && App.lock !== undefined && App.lock.locked
    Binding { target: dialog.contentItem; property: "visible"; value: !dialog.covered; when: dialog.covered }
    Binding { target: dialog.footer; property: "visible"; value: false; when: dialog.covered && dialog.footer !== null }
    Binding { target: dialog.header; property: "visible"; value: false; when: dialog.covered }
    header: Label {
        visible: dialog.title !== ""
        text: dialog.title
        wrapMode: Text.Wrap
        font.pixelSize: 22
        color: Theme.onSurface
        leftPadding: 24
        rightPadding: 24
        topPadding: 24
    }
}
