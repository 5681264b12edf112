import QtQuick
import QtQuick.Controls

// A round icon-only button with its name as the tooltip.
ToolButton {
    id: control
    property string iconName
    property string tip
    property color tint: theme.onSurfaceVariant
    implicitWidth: 40
    implicitHeight: 40
    contentItem: Icon { name: control.iconName; color: control.enabled ? control.tint : theme.outline; size: 22 }
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: theme.tooltipDelay
    ToolTip.text: tip
    Accessible.name: tip
}
