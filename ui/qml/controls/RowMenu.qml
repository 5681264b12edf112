import QtQuick
import Palvero

// A row's menu, built the first time it opens and kept for the row after. Built with every row,
// the menus took a quarter of the time to show a conversation and stayed in memory unused.
QtObject {
    id: slot
    // The menu: an AppMenu, declared inside.
    default property Component menu
    // The row it belongs to: its parent, and where popup() without a place opens it.
    required property Item owner
    property AppMenu built: null
    function popup(at, x, y) {
        if (!built) built = menu.createObject(owner, { parent: owner, owner: owner }) as AppMenu
        if (at) built.popup(at, x, y)
        else built.popup()
    }
}
