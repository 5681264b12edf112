import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Everyone this machine knows, online first, with their status and fingerprint.
ColumnLayout {
    id: pane
    signal openRequested(string peerId)
    readonly property var appWindow: ApplicationWindow.window
    signal connectRequested()
    signal addRequested()
    signal myCodeRequested()
    spacing: 0

    RowLayout {
        visible: view.count > 0
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 8
        Label {
            // Each half keeps its words together (no-break spaces): a narrow sidebar breaks the
            // line at the dot, not inside "đang trực tuyến".
            text: (view.count + "\u00a0người · " + Home.contactsOnline + "\u00a0đang\u00a0trực\u00a0tuyến").toUpperCase()
            font.pixelSize: 11
            font.letterSpacing: 0.8
            font.weight: Font.Medium
            color: Theme.mutedText
            wrapMode: Text.WrapAtWordBoundaryOrAnywhere // two lines beside the buttons rather than a cut-off count
            Layout.fillWidth: true
        }
        // Narrower than elsewhere: three of them share the sidebar's width with the count.
        IconButton { implicitWidth: 34; iconName: "qr_code_2"; tip: "Mã QR của tôi"; onClicked: pane.myCodeRequested() }
        IconButton { implicitWidth: 34; iconName: "lan"; tip: "Kết nối theo IP"; onClicked: pane.connectRequested() }
        IconButton {
            objectName: "addPersonButton"
            implicitWidth: 34
            iconName: "person_add"
            tip: "Thêm người bằng mã định danh hoặc mã QR"
            onClicked: pane.addRequested()
        }
    }
    RowList {
        id: view
        objectName: "contactList"
        clip: true
        model: Home.contacts
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: count > 0
        ScrollBar.vertical: ScrollBar {}
        delegate: ItemDelegate {
            id: tile
            background: RowHighlight { control: tile }
            required property string peerId
            required property string name
            required property string status
            required property bool online
            required property bool pinned
            required property bool muted
            required property bool hidden
            // The pane it lists for: a delegate cannot reach the pane's id.
            readonly property ContactsPane owner: ListView.view ? ListView.view.parent as ContactsPane : null
            width: ListView.view.width
            height: Math.max(60, implicitHeight)
            Accessible.name: {
                const parts = [name, online ? "đang trực tuyến" : "ngoại tuyến", status, pinned ? "đã ghim" : "", muted ? "đã tắt thông báo" : ""]
                return parts.filter(part => part !== "").join(", ")
            }
            contentItem: RowLayout {
                spacing: 12
                PeerAvatar { peerId: tile.peerId; name: tile.name; showPresence: true; online: tile.online; Layout.leftMargin: 12 }
                ColumnLayout {
                    spacing: 1
                    Layout.fillWidth: true
                    RowLayout {
                        spacing: 0
                        Label { text: tile.name; elide: Text.ElideRight; font.weight: Font.Medium; color: Theme.onSurface; Layout.fillWidth: true }
                        // Off by an empty name, not by visible: a layout on the hidden tab kept a
                        // newly shown icon where hidden ones sit, over the name.
                        Icon { name: tile.pinned ? "push_pin" : ""; size: 14; Layout.leftMargin: name ? 4 : 0 }
                        Icon { name: tile.muted ? "notifications_off" : ""; size: 14; Layout.leftMargin: name ? 4 : 0; color: Theme.mutedText }
                    }
                    // The fingerprint at the end is what people compare: wrap rather than cut it.
                    Label { text: tile.status; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; font.pixelSize: 12; color: Theme.mutedText; Layout.fillWidth: true }
                }
                // No id here: one inside the deferred contentItem would make it immediate.
                IconButton { objectName: "contactMenuButton"; iconName: "more_vert"; tip: "Tùy chọn"; Accessible.name: "Tùy chọn cho " + tile.name; onClicked: menu.popup(this, 0, height) }
            }
            onClicked: tile.owner.openRequested(peerId)
            function openMenu() { menu.popup(tile, 24, tile.height / 2) }
            RowMenu {
                id: menu
                owner: tile
                AppMenu {
                    id: rowMenu
                    // The row comes through the menu, not by its id: the checker sees no ids across a component.
                    readonly property var tile: owner
                    AppMenuItem { text: rowMenu.tile.pinned ? "Bỏ ghim" : "Ghim lên đầu"; onTriggered: Home.setPinned(rowMenu.tile.peerId, !rowMenu.tile.pinned) }
                    AppMenuItem { text: rowMenu.tile.muted ? "Bật thông báo" : "Tắt thông báo"; onTriggered: Home.setMuted(rowMenu.tile.peerId, !rowMenu.tile.muted) }
                    AppMenuItem { text: rowMenu.tile.hidden ? "Hiện lại trong danh sách" : "Ẩn khỏi danh sách"; onTriggered: Home.setHidden(rowMenu.tile.peerId, !rowMenu.tile.hidden) }
                    AppMenuItem {
                        text: "Chép mã định danh"
                        onTriggered: { App.copyText(rowMenu.tile.peerId); App.toast("Đã chép mã định danh") }
                    }
                    AppMenuItem {
                        objectName: "blockContact"
                        text: "Chặn"
                        onTriggered: rowMenu.tile.owner.appWindow.dialogs.confirm("Chặn người này",
                            "\"" + rowMenu.tile.name + "\" sẽ không nhắn tin hay gọi cho bạn được nữa. Bạn bỏ chặn lại được bất cứ lúc nào trong Cài đặt, mục Riêng tư.",
                            "Chặn", yes => { if (yes) Home.block(rowMenu.tile.peerId) })
                    }
                    AppMenuItem {
                        text: "Xóa khỏi danh bạ"
                        onTriggered: rowMenu.tile.owner.appWindow.dialogs.confirm("Xóa khỏi danh bạ",
                            "Xóa \"" + rowMenu.tile.name + "\" và toàn bộ tin nhắn với người này khỏi máy của bạn. Máy bên kia vẫn giữ bản của họ.",
                            "Xóa", yes => { if (yes) Home.deleteConversation(rowMenu.tile.peerId) })
                    }
                }
            }
        }
    }
    ColumnLayout {
        visible: view.count === 0
        spacing: 12
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.margins: 20
        Label {
            text: Home.searchText.trim() !== "" ? "Không có ai khớp \"" + Home.searchText + "\"."
                : "Chưa có ai trong danh bạ.\n\nTrong mạng cơ quan, đồng nghiệp tự hiện ra ở đây khi họ mở Palvero. Người ở mạng khác thì bạn phải có mã định danh của họ mới thêm được."
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.mutedText
            Layout.fillWidth: true
        }
        FilledButton { text: "Thêm người"; Layout.alignment: Qt.AlignHCenter; onClicked: pane.addRequested() }
        TextButton { text: "Mã QR của tôi"; Layout.alignment: Qt.AlignHCenter; onClicked: pane.myCodeRequested() }
        TextButton { text: "Kết nối theo IP"; Layout.alignment: Qt.AlignHCenter; onClicked: pane.connectRequested() }
        Item { Layout.fillHeight: true }
    }
}
