import QtQuick
import QtQuick.Controls

// Where the keyboard is: one ring for the whole window, around the control that took focus by
// Tab, Backtab or a shortcut (never after a click). It lives in the overlay, above dialogs and
// menus, and follows its control while lists scroll or dialogs move.
Rectangle {
    id: ring
    objectName: "focusRing"
    parent: Overlay.overlay
    z: 100000
    color: "transparent"
    border.width: 2
    border.color: theme.primary
    readonly property Item target: {
        const w = Window.window
        const item = w ? w.activeFocusItem : null
        if (!item) return null
        if (item.visualFocus === true) return item
        // A list walked with the arrows: its focus sits on the current row or inside it.
        for (let p = item; p; p = p.parent)
            if (p.ringsCurrent === true) return p.currentItem
        return null
    }
    visible: target !== null && target.visible && target.width > 0
    onTargetChanged: place()

    // What the user sees of the control: its drawn background where it has one (a row's tile is
    // inset from the list's edges), else the control itself.
    function shape(item) {
        const control = item.item !== undefined && item.item ? item.item : item // a Loader's row
        const bg = control.background
        return bg && bg.visible && bg.width > 0 && bg.height > 0 ? bg : control
    }
    function place() {
        if (!target || !parent) return
        const s = shape(target)
        const p = s.mapToItem(parent, 0, 0)
        const r = s.radius !== undefined ? s.radius : 8
        // Only what differs: an unchanged ring asks for no new frame.
        if (x !== p.x - 3) x = p.x - 3
        if (y !== p.y - 3) y = p.y - 3
        if (width !== s.width + 6) width = s.width + 6
        if (height !== s.height + 6) height = s.height + 6
        if (radius !== Math.min(r + 3, height / 2)) radius = Math.min(r + 3, height / 2)
    }
    // Every drawn frame may have moved the control (a scroll, a dialog's transition); an idle
    // window draws none, so this costs nothing while nothing moves.
    Connections {
        target: ring.visible ? ring.Window.window : null
        function onAfterAnimating() { ring.place() }
    }
}
