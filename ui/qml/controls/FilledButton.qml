import QtQuick
import Palvero
import QtQuick.Controls

// The filled, fully rounded action button of the dialogs and screens.
Button {
    id: control
    // The error colour for an action that deletes, blocks or leaves.
    property bool destructive: false
    readonly property color fill: destructive ? Theme.error : Theme.primary
    implicitHeight: 40
    leftPadding: 24
    rightPadding: 24
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? Theme.onPrimary : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: height / 2
        color: control.enabled ? control.fill : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.12)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.onPrimary
            opacity: control.down ? 0.12 : (control.hovered || control.visualFocus ? 0.08 : 0)
        }
    }
}
