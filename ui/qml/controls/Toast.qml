import QtQuick
import QtQuick.Controls

// The transient notice at the bottom of the window; a new one replaces the one showing.
Popup {
    id: toast
    property alias text: label.text
    property int duration: 4000
    parent: Overlay.overlay
    x: (parent.width - width) / 2
    y: parent.height - height - 24
    width: Math.min(implicitWidth, parent.width - 48)
    padding: 14
    leftPadding: 16
    rightPadding: 16
    closePolicy: Popup.NoAutoClose
    modal: false
    focus: false
    background: Rectangle {
        radius: 4
        color: theme.inverseSurface
    }
    contentItem: Label {
        id: label
        color: theme.inverseOnSurface
        wrapMode: Text.Wrap
    }
    enter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
    exit: Transition { NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 150 } }

    function show(text, ms) {
        label.text = text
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
