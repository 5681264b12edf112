import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The sidebar's conversations: a section label, one tile per conversation, then the message hits.
ColumnLayout {
    id: list
    property bool wide: true
    signal openRequested(string conversationId)
    signal exportRequested(string conversationId)
    spacing: 0

    readonly property bool searching: Home.searchText.trim() !== ""
    Label {
        // A search that found only messages shows their label alone, not an empty one above it.
        visible: !list.searching || Home.matchingCount > 0 || Home.hitCount === 0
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
        delegate: ConversationRow {
            // The list it belongs to: a delegate cannot reach the list's id.
            readonly property ConversationList owner: ListView.view ? ListView.view.parent as ConversationList : null
            wide: owner !== null && owner.wide
            onOpenRequested: (id) => owner.openRequested(id)
            onExportRequested: (id) => owner.exportRequested(id)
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
