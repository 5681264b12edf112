import QtQuick
import QtQuick.Controls

// A pop-up menu drawn without shader effects, so it looks the same on every renderer.
Menu {
    id: menu
    topPadding: 6
    bottomPadding: 6
    background: Rectangle {
        implicitWidth: 220
        radius: 6
        color: theme.surfaceContainer
        border.color: theme.outlineVariant
        border.width: 1
    }
    delegate: MenuItem {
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
}
