import QtQuick
import QtQuick.Controls

// A row of an AppMenu, drawn plainly: the style's ripple is drawn unclipped under the software
// renderer and left a grey circle at the window's corner while a menu was open.
MenuItem {
    id: item
    implicitHeight: visible ? 40 : 0
    contentItem: Text {
        text: item.text
        font: item.font
        color: item.enabled ? theme.onSurface : theme.outline
        leftPadding: 8
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle { color: item.highlighted ? Qt.rgba(theme.onSurface.r, theme.onSurface.g, theme.onSurface.b, 0.08) : "transparent" }
}
