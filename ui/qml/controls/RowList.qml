import QtQuick

// A list that Tab reaches as one stop: the arrows walk its rows, the focus ring marks the current
// one, Enter opens it as a click does and the menu key (or Shift+F10) opens its menu.
ListView {
    id: view
    readonly property bool ringsCurrent: true
    // Set when the list's first row should be current the next time the keyboard comes in.
    property bool startAtFirst: false
    activeFocusOnTab: true
    // The rows draw their own ring, but the list's invisible highlight still follows the current
    // row (the list scrolls to it). Left to glide, it took frames for nothing whenever rows above
    // the current one came or went, as with every new message.
    highlightMoveDuration: 0
    highlightResizeDuration: 0
    keyNavigationEnabled: true
    onActiveFocusChanged: {
        if (!activeFocus) return
        if ((currentIndex < 0 || startAtFirst) && count > 0) currentIndex = 0
        startAtFirst = false
        focusCurrentRow()
    }
    onCurrentItemChanged: if (activeFocus) focusCurrentRow()
    // A screen reader reads the item that has the focus: the current row takes it, and the keys
    // it does not use come up to the list.
    function focusCurrentRow() {
        const row = currentRow()
        if (row && !row.activeFocus) row.forceActiveFocus()
    }
    Keys.onReturnPressed: activateCurrent()
    Keys.onEnterPressed: activateCurrent()
    Keys.onPressed: (event) => {
        if (event.key !== Qt.Key_Menu && !(event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) return
        const row = currentRow()
        if (row && typeof row.openMenu === "function") row.openMenu()
        event.accepted = true
    }
    function currentRow() {
        const row = currentItem
        const loader = row as Loader // a row drawn through a Loader
        return loader ? loader.item : row
    }
    function activateCurrent() {
        const row = currentRow()
        if (row && typeof row.clicked === "function") row.clicked()
    }
}
