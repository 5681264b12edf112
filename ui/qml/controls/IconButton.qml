import QtQuick
import Palvero
import QtQuick.Controls

// A round icon-only button with its name as the tooltip. Its hover tint is a plain circle: the
// style's ripple is drawn unclipped under the software renderer and left a grey disc at the
// window's corner while the button had the keyboard's focus.
ToolButton {
    id: control
    property string iconName
    property string tip
    property color tint: Theme.onSurfaceVariant
    implicitWidth: 40
    implicitHeight: 40
    contentItem: Icon { name: control.iconName; color: control.enabled ? control.tint : Theme.outline; size: 22 }
    background: Rectangle {
        implicitWidth: 40
        implicitHeight: 40
        radius: Math.min(width, height) / 2
        color: Theme.onSurface
        opacity: !control.enabled ? 0 : control.down ? 0.12 : control.hovered ? 0.08 : 0
    }
    // Once pressed, its name has been read: no tip over the menu or dialog it opened, until the
    // pointer comes back.
    property bool used: false
    onPressed: used = true
    onHoveredChanged: if (!hovered) used = false
    onVisualFocusChanged: if (visualFocus) used = false
    ToolTip.visible: (hovered || visualFocus) && !down && !used && tip !== ""
    ToolTip.delay: Theme.tooltipDelay
    ToolTip.timeout: Theme.tooltipTimeout
    ToolTip.text: tip
    Accessible.name: tip
}
