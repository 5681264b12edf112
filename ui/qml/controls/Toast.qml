import QtQuick
import Palvero
import QtQuick.Controls
import QtQuick.Layouts

// The transient notice at the bottom of the window, or at its top while a dialog is open so it
// never covers the dialog's buttons; a new one replaces the one showing. It may carry one action
// ("Hoàn tác"), which runs at most once and only while the notice shows.
Popup {
    id: toast
    objectName: "toast"
    property alias text: label.text
    property int duration: 4000
    property bool overDialogs: false
    property string actionLabel
    property var action: null
    parent: Overlay.overlay
    x: (parent.width - width) / 2
    y: overDialogs ? 16 : parent.height - height - 24
    width: Math.min(implicitWidth, parent.width - 48)
    padding: 14
    leftPadding: 16
    rightPadding: actionLabel !== "" ? 6 : 16
    topPadding: actionLabel !== "" ? 6 : 14
    bottomPadding: actionLabel !== "" ? 6 : 14
    closePolicy: Popup.NoAutoClose
    modal: false
    focus: false
    z: 850 // above a dialog opened after it, so its action stays in reach; below the lock and calls
    background: Rectangle {
        radius: 4
        color: Theme.inverseSurface
    }
    // Held here, not written in place: the deferred contentItem may carry no ids.
    contentItem: toast.row
    readonly property RowLayout row: RowLayout {
        spacing: 8
        Label {
            id: label
            color: Theme.inverseOnSurface
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.maximumWidth: toast.parent ? toast.parent.width - 48 - toast.leftPadding - toast.rightPadding - (actionButton.visible ? actionButton.implicitWidth + 8 : 0) : 400
        }
        TextButton {
            id: actionButton
            objectName: "toastAction"
            visible: toast.actionLabel !== ""
            text: toast.actionLabel
            tint: Theme.primaryContainer // reads on the inverse surface in both themes
            onClicked: {
                const run = toast.action
                toast.action = null
                toast.close()
                if (run) run()
            }
        }
    }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 } }
    onClosed: { actionLabel = ""; action = null }

    function show(text, ms, actionText, onAction) {
        label.text = text
        actionLabel = actionText || ""
        action = onAction || null
        duration = ms === undefined ? 4000 : ms
        timer.restart()
        open()
    }
    Timer {
        id: timer
        interval: toast.duration
        onTriggered: toast.close()
    }
}
