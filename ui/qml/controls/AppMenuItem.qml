import QtQuick
import Palvero
import QtQuick.Controls

// A row of an AppMenu, drawn plainly: the style's ripple is drawn unclipped under the software
// renderer and left a grey circle at the window's corner while a menu was open.
MenuItem {
    id: item
    implicitHeight: visible ? 40 : 0
    contentItem: Text {
        text: item.text
        font: item.font
        color: item.enabled ? Theme.onSurface : Theme.outline
        leftPadding: 8
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle { color: item.highlighted ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.08) : "transparent" }
}
