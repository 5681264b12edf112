import QtQuick
import Palvero
import QtQuick.Controls

// A pop-up menu drawn without shader effects, so it looks the same on every renderer.
Menu {
    id: menu
    topPadding: 6
    bottomPadding: 6
    background: Rectangle {
        implicitWidth: 220
        radius: 6
        color: Theme.surfaceContainer
        border.color: Theme.outlineVariant
        border.width: 1
    }
    delegate: AppMenuItem {}
    // For a RowMenu: the row it belongs to (popup() may move the menu's parent elsewhere).
    property var owner: null
}
