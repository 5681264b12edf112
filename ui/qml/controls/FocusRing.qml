import QtQuick
import Palvero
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
    border.color: Theme.primary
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
    visible: target !== null && target.visible && target.width > 0 && !outOfSight
    onTargetChanged: place()

    // What the user sees of the control: its drawn background where it has one (a row's tile is
    // inset from the list's edges), else the control itself.
    function shape(item) {
        const control = item.item !== undefined && item.item ? item.item : item // a Loader's row
        const bg = control.background
        return bg && bg.visible && bg.width > 0 && bg.height > 0 ? bg : control
    }
    // The part of the window where the control can be seen: inside the list or page that
    // scrolls it, so a row scrolled away rings nothing over the header or the composer. The
    // ring's own width is allowed beside it, where the list's margins are.
    function viewport(item) {
        for (let p = item.parent; p; p = p.parent)
            if (p.contentY !== undefined && p.clip) {
                const o = p.mapToItem(parent, 0, 0)
                return Qt.rect(o.x - 3, o.y, p.width + 6, p.height)
            }
        return Qt.rect(-1e9, -1e9, 2e9, 2e9)
    }
    property bool outOfSight: false
    function place() {
        if (!target || !parent) return
        const s = shape(target)
        const p = s.mapToItem(parent, 0, 0)
        const r = s.radius !== undefined ? s.radius : 8
        const v = viewport(s)
        const left = Math.max(p.x - 3, v.x), top = Math.max(p.y - 3, v.y)
        const right = Math.min(p.x + s.width + 3, v.x + v.width), bottom = Math.min(p.y + s.height + 3, v.y + v.height)
        if (outOfSight !== (right <= left || bottom <= top)) outOfSight = right <= left || bottom <= top
        if (outOfSight) return
        // Only what differs: an unchanged ring asks for no new frame.
        if (x !== left) x = left
        if (y !== top) y = top
        if (width !== right - left) width = right - left
        if (height !== bottom - top) height = bottom - top
        if (radius !== Math.min(r + 3, height / 2)) radius = Math.min(r + 3, height / 2)
    }
    // Every drawn frame may have moved the control (a scroll, a dialog's transition), also back
    // into sight; an idle window draws none, so this costs nothing while nothing moves.
    Connections {
        target: ring.target ? ring.Window.window : null
        function onAfterAnimating() { ring.place() }
    }
}
