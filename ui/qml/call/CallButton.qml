import QtQuick
import QtQuick.Controls
import Palvero

// A round button of the stage: red for the end, the primary container while active.
Button {
    id: control
    property string iconName
    property string tip
    property bool active: true
    property bool danger: false
    implicitWidth: 56
    implicitHeight: 56
    padding: 16
    contentItem: Icon {
        name: control.iconName
        size: 24
        color: control.danger ? "white" : (control.active ? Theme.onPrimaryContainer : Theme.onSurface)
    }
    background: Rectangle {
        radius: width / 2
        // A plain red in both themes: the dark theme's error colour is too pale under a white icon.
        color: control.danger ? "#D93025" : (control.active ? Theme.primaryContainer : Theme.surfaceContainerHigh)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.danger ? "white" : Theme.onSurface
            opacity: control.down ? 0.16 : control.hovered ? 0.08 : 0
        }
    }
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: Theme.tooltipDelay
    ToolTip.timeout: Theme.tooltipTimeout
    ToolTip.text: tip
    Accessible.name: tip
}
