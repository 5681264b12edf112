import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The sidebar's conversations: a section label, one tile per conversation, then the message hits.
ColumnLayout {
    id: list
    property bool wide: true
    signal openRequested(string conversationId)
    readonly property var appWindow: ApplicationWindow.window
    signal exportRequested(string conversationId)
    spacing: 0

    readonly property bool searching: Home.searchText.trim() !== ""
    Label {
        text: (list.searching ? "Người và nhóm · " + Home.matchingCount : "Đang trực tuyến · " + Home.onlineCount).toUpperCase()
        font.pixelSize: 11
        font.letterSpacing: 0.8
        font.weight: Font.Medium
        color: Theme.mutedText
        Layout.leftMargin: 16
        Layout.topMargin: 8
        Layout.bottomMargin: 4
    }
    RowList {
        id: view
        objectName: "conversationList"
        clip: true
        model: Home.conversations
        Layout.fillWidth: true
        Layout.fillHeight: true
        ScrollBar.vertical: ScrollBar {}
        visible: count > 0
        delegate: Loader {
            id: row
            required property int kind
            required property var model
            width: ListView.view.width
            sourceComponent: kind === ConversationListModel.ConversationRow || kind === ConversationListModel.RequestRow ? tileComponent
                           : kind === ConversationListModel.RequestsRow ? requestsComponent
                           : kind === ConversationListModel.HitRow ? hitComponent : labelComponent
        }
    }

    Component {
        id: labelComponent
        Label {
            text: parent && parent.model ? parent.model.title.toUpperCase() : ""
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
            readonly property var row: parent ? parent.model : null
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
            onClicked: list.openRequested(conversationId)
        }
    }
    // Groups from strangers: one quiet row that opens into theirs, below it.
    Component {
        id: requestsComponent
        ItemDelegate {
            id: requests
            objectName: "requestsRow"
            readonly property var row: parent ? parent.model : null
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
            readonly property var row: parent ? parent.model : null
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
            highlighted: list.wide && Conversation.openId === conversationId
            Accessible.name: [title, online && !isGroup ? "đang trực tuyến" : "", subtitle, time,
                              unread > 0 ? unread + " tin chưa đọc" : "", pinned ? "đã ghim" : "", muted ? "đã tắt thông báo" : ""]
                             .filter(part => part !== "").join(", ")
            background: Rectangle {
                color: tile.highlighted ? Theme.secondaryContainer : (tile.hovered ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.05) : "transparent")
                radius: 12
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
            }
            // Built here and handed over: an id inside the deferred contentItem would make it immediate.
            contentItem: tile.body
            readonly property RowLayout body: RowLayout {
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
                        spacing: 4
                        Label {
                            text: tile.title
                            elide: Text.ElideRight
                            font.weight: tile.unread > 0 ? Font.Bold : Font.Medium
                            color: tile.request ? Theme.mutedText : Theme.onSurface
                            Layout.fillWidth: true
                        }
                        Icon { visible: tile.pinned; name: "push_pin"; size: 14 }
                        Icon { visible: tile.muted; name: "notifications_off"; size: 14 }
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
                    Rectangle {
                        visible: tile.unread > 0
                        implicitWidth: Math.max(20, badge.implicitWidth + 10)
                        implicitHeight: 20
                        radius: 10
                        color: Theme.primary
                        Layout.alignment: Qt.AlignRight
                        Label { id: badge; anchors.centerIn: parent; text: tile.unread; color: Theme.onPrimary; font.pixelSize: 11; font.weight: Font.Bold }
                    }
                }
            }
            // Enter on the list's current row (the mouse goes through the area below).
            onClicked: list.openRequested(tile.conversationId)
            function openMenu() { if (!tile.request) menu.popup(tile, 24, tile.height / 2) }
            // The secondary button (or a long press) only opens the menu: opening the chat
            // would mark it read behind the menu.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.LeftButton | Qt.RightButton
                onClicked: (mouse) => {
                    if (mouse.button !== Qt.RightButton) list.openRequested(tile.conversationId)
                    else if (!tile.request) menu.popup()
                }
                onPressAndHold: if (!tile.request) menu.popup()
            }
            AppMenu {
                id: menu
                AppMenuItem {
                    text: tile.pinned ? "Bỏ ghim" : "Ghim lên đầu"
                    onTriggered: Home.setPinned(tile.conversationId, !tile.pinned)
                }
                AppMenuItem {
                    text: tile.muted ? "Bật thông báo" : "Tắt thông báo"
                    onTriggered: Home.setMuted(tile.conversationId, !tile.muted)
                }
                AppMenuItem {
                    text: "Đánh dấu chưa đọc"
                    onTriggered: Home.markUnread(tile.conversationId)
                }
                AppMenuItem {
                    text: "Xuất lịch sử ra file…"
                    onTriggered: list.exportRequested(tile.conversationId)
                }
                AppMenuItem {
                    text: "Xóa cuộc trò chuyện"
                    onTriggered: Home.isActiveGroup(tile.conversationId)
                        ? App.toast("Hãy rời nhóm trước khi xóa cuộc trò chuyện")
                        : list.appWindow.dialogs.confirm("Xóa cuộc trò chuyện",
                        "Toàn bộ tin nhắn với \"" + tile.title + "\" sẽ bị xóa khỏi máy này. Máy bên kia vẫn giữ bản của họ.", "Xóa",
                        yes => { if (yes) Home.deleteConversation(tile.conversationId) })
                }
            }
        }
    }
    Label {
        objectName: "emptyList"
        visible: Home.matchingCount === 0 && Home.hitCount === 0
        text: Home.conversationCount > 0
              ? "Không tìm thấy gì khớp \"" + Home.searchText + "\"."
              : !Home.discoveryGraceOver
                ? "Đang dò tìm máy khác trong mạng LAN…\n\nMở Palvero trên máy khác cùng mạng, hoặc dùng \"Kết nối theo IP\"."
                : Home.heardOwnAnnouncements
                  ? "Chưa có máy nào khác trong mạng đang mở Palvero.\n\nMáy này vẫn phát tín hiệu bình thường, nên chỉ cần mở Palvero trên một máy khác cùng mạng là hai bên thấy nhau. Nếu máy kia đã mở mà vẫn không thấy, dùng \"Kết nối theo IP\"."
                  : "Sau 30 giây vẫn chưa thấy máy nào trong mạng, và máy này cũng không nhận lại được tín hiệu của chính mình.\n\nThường là do tường lửa đang chặn Palvero, hoặc mạng cơ quan chặn việc dò tìm.\n\nCách xử lý:\n1. Cho phép Palvero qua tường lửa của máy (cổng UDP 45821 và mDNS 5353).\n2. Bấm nút ⋮ ở đầu cột bên trái (cạnh tên của bạn) rồi chọn \"Làm mới kết nối mạng\".\n\nNếu cơ quan chặn hẳn việc dò tìm, dùng \"Kết nối theo IP\" với địa chỉ lấy từ máy bên kia."
        horizontalAlignment: Home.conversationCount > 0 ? Text.AlignHCenter : Text.AlignLeft
        Layout.fillHeight: true
        verticalAlignment: Text.AlignTop
        wrapMode: Text.Wrap
        color: Theme.mutedText
        Layout.fillWidth: true
        Layout.margins: 16
    }
}
