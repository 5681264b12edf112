import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// One row of the sidebar's list, drawn for its kind: a section label, a conversation's tile, the
// row that opens strangers' groups, or a message hit. What it asks of the list goes out as signals.
Loader {
    required property int kind
    required property var model
    property bool wide
    signal openRequested(string conversationId)
    signal exportRequested(string conversationId)
    width: ListView.view.width
    sourceComponent: kind === ConversationListModel.ConversationRow || kind === ConversationListModel.RequestRow ? tileComponent
                   : kind === ConversationListModel.RequestsRow ? requestsComponent
                   : kind === ConversationListModel.HitRow ? hitComponent : labelComponent

    Component {
        id: labelComponent
        Label {
            readonly property ConversationRow slot: parent as ConversationRow
            text: slot && slot.model ? slot.model.title.toUpperCase() : ""
            font.pixelSize: 11
            font.letterSpacing: 0.8
            font.weight: Font.Medium
            color: Theme.mutedText
            leftPadding: 16
            topPadding: 12
            bottomPadding: 4
        }
    }
    Component {
        id: hitComponent
        ItemDelegate {
            id: hit
            background: RowHighlight { control: hit }
            // The row it is drawn for: a Component cannot reach the row's id.
            readonly property ConversationRow slot: parent as ConversationRow
            readonly property var row: slot ? slot.model : null
            readonly property string conversationId: row ? row.conversationId : ""
            width: parent ? parent.width : 0
            Accessible.name: row ? row.title + ", " + row.subtitle : ""
            contentItem: RowLayout {
                spacing: 10
                PeerAvatar {
                    peerId: hit.conversationId
                    name: hit.row ? hit.row.name : ""
                    radius: 16
                    group: hit.row ? hit.row.isGroup : false
                    Layout.leftMargin: 12
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    spacing: 1
                    Layout.fillWidth: true
                    Label { text: hit.row ? hit.row.title : ""; elide: Text.ElideRight; font.weight: Font.Medium; color: Theme.onSurface; Layout.fillWidth: true }
                    Label { text: hit.row ? hit.row.subtitle : ""; wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight; font.pixelSize: 13; color: Theme.mutedText; Layout.fillWidth: true }
                }
            }
            onClicked: slot.openRequested(conversationId)
        }
    }
    // Groups from strangers: one quiet row that opens into theirs, below it.
    Component {
        id: requestsComponent
        ItemDelegate {
            id: requests
            objectName: "requestsRow"
            // The row it is drawn for: a Component cannot reach the row's id.
            readonly property ConversationRow slot: parent as ConversationRow
            readonly property var row: slot ? slot.model : null
            Accessible.name: row ? row.title + ", " + row.subtitle : ""
            width: parent ? parent.width : 0
            height: 56
            background: Rectangle {
                color: requests.hovered ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.05) : "transparent"
                radius: 12
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
            }
            contentItem: RowLayout {
                spacing: 12
                Rectangle {
                    implicitWidth: 40
                    implicitHeight: 40
                    radius: 20
                    color: Theme.surfaceContainerHigh
                    Layout.leftMargin: 12
                    Icon { anchors.centerIn: parent; name: "group_add"; color: Theme.mutedText }
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        text: requests.row ? requests.row.title : ""
                        elide: Text.ElideRight
                        font.weight: Font.Medium
                        color: Theme.mutedText
                        Layout.fillWidth: true
                    }
                    Label {
                        text: requests.row ? requests.row.subtitle : ""
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        color: Theme.mutedText
                        Layout.fillWidth: true
                    }
                }
                Icon {
                    name: Home.requestsOpen ? "expand_less" : "expand_more"
                    color: Theme.mutedText
                    Layout.rightMargin: 16
                }
            }
            onClicked: Home.toggleRequests()
        }
    }
    Component {
        id: tileComponent
        ItemDelegate {
            id: tile
            // The row it is drawn for: a Component cannot reach the row's id.
            readonly property ConversationRow slot: parent as ConversationRow
            readonly property var row: slot ? slot.model : null
            readonly property string conversationId: row ? row.conversationId : ""
            readonly property string title: row ? row.title : ""
            readonly property string subtitle: row ? row.subtitle : ""
            readonly property string time: row ? row.time : ""
            readonly property int unread: row ? row.unread : 0
            readonly property bool pinned: row ? row.pinned : false
            readonly property bool muted: row ? row.muted : false
            readonly property bool online: row ? row.online : false
            readonly property bool isGroup: row ? row.isGroup : false
            // A stranger's group, waiting: drawn muted, and without the conversation menu.
            readonly property bool request: row ? row.kind === ConversationListModel.RequestRow : false
            height: 64
            width: parent ? parent.width : 0
            highlighted: slot !== null && slot.wide && Conversation.openId === conversationId
            Accessible.name: {
                const parts = [title, online && !isGroup ? "đang trực tuyến" : "", subtitle, time,
                               unread > 0 ? unread + " tin chưa đọc" : "", pinned ? "đã ghim" : "", muted ? "đã tắt thông báo" : ""]
                return parts.filter(part => part !== "").join(", ")
            }
            background: Rectangle {
                color: tile.highlighted ? Theme.secondaryContainer : (tile.hovered ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.05) : "transparent")
                radius: 12
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
            }
            // No ids inside: one in the deferred contentItem would make it immediate.
            contentItem: RowLayout {
                spacing: 12
                PeerAvatar {
                    peerId: tile.conversationId
                    name: tile.title
                    group: tile.isGroup
                    showPresence: !tile.isGroup
                    online: tile.online
                    opacity: tile.request ? 0.6 : 1
                    Layout.leftMargin: tile.request ? 28 : 12
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    RowLayout {
                        spacing: 0
                        Label {
                            text: tile.title
                            elide: Text.ElideRight
                            font.weight: tile.unread > 0 ? Font.Bold : Font.Medium
                            color: tile.request ? Theme.mutedText : Theme.onSurface
                            Layout.fillWidth: true
                        }
                        // Off by an empty name, not by visible: a layout on the hidden tab kept a
                        // newly shown icon where hidden ones sit, over the name.
                        Icon { name: tile.pinned ? "push_pin" : ""; size: 14; Layout.leftMargin: name ? 4 : 0 }
                        Icon { name: tile.muted ? "notifications_off" : ""; size: 14; Layout.leftMargin: name ? 4 : 0 }
                    }
                    Label {
                        text: tile.subtitle
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        color: Theme.mutedText
                        Layout.fillWidth: true
                    }
                }
                ColumnLayout {
                    spacing: 4
                    Layout.rightMargin: 12
                    Label { text: tile.time; font.pointSize: 11.5 * 0.75; color: Theme.mutedText; Layout.alignment: Qt.AlignRight }
                    Label {
                        visible: tile.unread > 0
                        text: tile.unread
                        color: Theme.onPrimary
                        font.pixelSize: 11
                        font.weight: Font.Bold
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        background: Rectangle { radius: 10; color: Theme.primary }
                        Layout.preferredWidth: Math.max(20, contentWidth + 10)
                        Layout.preferredHeight: 20
                        Layout.alignment: Qt.AlignRight
                    }
                }
            }
            // Enter on the list's current row (the mouse goes through the area below).
            onClicked: tile.slot.openRequested(tile.conversationId)
            function openMenu() { if (!tile.request) menu.popup(tile, 24, tile.height / 2) }
            // The secondary button (or a long press) only opens the menu: opening the chat
            // would mark it read behind the menu.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: (mouse) => {
                    if (mouse.button !== Qt.RightButton) tile.slot.openRequested(tile.conversationId)
                    else if (!tile.request) menu.popup()
                }
                onPressAndHold: if (!tile.request) menu.popup()
            }
            RowMenu {
                id: menu
                owner: tile
                AppMenu {
                    id: rowMenu
                    // The row comes through the menu, not by its id: the checker sees no ids across a component.
                    readonly property var tile: owner
                    AppMenuItem {
                        text: rowMenu.tile.pinned ? "Bỏ ghim" : "Ghim lên đầu"
                        onTriggered: Home.setPinned(rowMenu.tile.conversationId, !rowMenu.tile.pinned)
                    }
                    AppMenuItem {
                        text: rowMenu.tile.muted ? "Bật thông báo" : "Tắt thông báo"
                        onTriggered: Home.setMuted(rowMenu.tile.conversationId, !rowMenu.tile.muted)
                    }
                    AppMenuItem {
                        text: "Đánh dấu chưa đọc"
                        onTriggered: Home.markUnread(rowMenu.tile.conversationId)
                    }
                    AppMenuItem {
                        text: "Xuất lịch sử ra file…"
                        onTriggered: rowMenu.tile.slot.exportRequested(rowMenu.tile.conversationId)
                    }
                    AppMenuItem {
                        text: "Xóa cuộc trò chuyện"
                        onTriggered: Home.isActiveGroup(rowMenu.tile.conversationId)
                            ? App.toast("Hãy rời nhóm trước khi xóa cuộc trò chuyện")
                            : (ApplicationWindow.window as Main).dialogs.confirm("Xóa cuộc trò chuyện",
                            "Toàn bộ tin nhắn với \"" + rowMenu.tile.title + "\" sẽ bị xóa khỏi máy này. Máy bên kia vẫn giữ bản của họ.", "Xóa",
                            yes => { if (yes) Home.deleteConversation(rowMenu.tile.conversationId) })
                    }
                }
            }
        }
    }
}
