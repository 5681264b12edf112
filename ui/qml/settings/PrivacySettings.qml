import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Who from outside the office may reach the user, and the block list. The rule belongs to the
// settings dialog (applied on "Lưu"); unblocking takes effect at once.
ColumnLayout {
    id: privacy
    property string rule
    signal ruleChosen(string rule)
    spacing: 4
    property int revision: 0
    readonly property var blocked: revision >= 0 && Settings.revision >= 0 ? Settings.blockedPeers() : []

    Repeater {
        model: [
            {rule: "everyone", title: "Ai cũng có thể nhắn cho tôi",
             subtitle: "Người lạ có mã định danh của bạn cũng nhắn và gọi được. Chọn khi bạn hay phải nhận việc từ bên ngoài."},
            {rule: "contacts", title: "Chỉ người trong danh bạ",
             subtitle: "Chỉ người quen được gọi và báo tin mới. Tin nhắn của người lạ vẫn nằm trong cuộc trò chuyện để bạn tự xem, không có thông báo."},
            {rule: "nobody", title: "Không ai từ ngoài cơ quan",
             subtitle: "Không đổ chuông hay báo tin mới từ ngoài mạng cơ quan. Tin nhắn vẫn được lưu để bạn tự xem. Bạn vẫn chủ động liên hệ được."}
        ]
        delegate: RadioDelegate {
            id: option
            required property var modelData
            // The pane the rows are laid out in; a delegate cannot name its id.
            readonly property PrivacySettings pane: parent as PrivacySettings
            background: RowHighlight { control: option }
            objectName: "rule-" + modelData.rule
            focusPolicy: Qt.StrongFocus
            text: modelData.title // also places the radio button on the right
            checked: option.pane ? option.pane.rule === option.modelData.rule : false
            Layout.fillWidth: true
            onClicked: if (option.pane) option.pane.ruleChosen(option.modelData.rule)
            contentItem: ColumnLayout {
                spacing: 2
                Label { text: option.modelData.title; color: Theme.onSurface; wrapMode: Text.Wrap; Layout.fillWidth: true; rightPadding: 40 }
                Label {
                    text: option.modelData.subtitle
                    font.pixelSize: 12
                    lineHeight: 1.35
                    wrapMode: Text.Wrap
                    color: Theme.mutedText
                    rightPadding: 40
                    Layout.fillWidth: true
                }
            }
        }
    }
    Label {
        objectName: "blockedCount"
        text: "Đã chặn " + privacy.blocked.length + " người"
        color: Theme.mutedText
        Layout.topMargin: 8
    }
    Repeater {
        model: privacy.blocked
        delegate: RowLayout {
            id: row
            required property var modelData
            objectName: "blocked-" + modelData.id
            spacing: 12
            Layout.fillWidth: true
            Icon { name: "block" }
            ColumnLayout {
                spacing: 0
                Layout.fillWidth: true
                Label { text: row.modelData.name; color: Theme.onSurface; elide: Text.ElideRight; Layout.fillWidth: true }
                Label { text: row.modelData.fingerprint; font.pixelSize: 12; color: Theme.mutedText }
            }
            TextButton {
                objectName: "unblockButton"
                text: "Bỏ chặn"
                onClicked: Settings.unblock(row.modelData.id, () => privacy.revision++)
            }
        }
    }
    Label {
        visible: privacy.blocked.length === 0
        text: "Chưa chặn ai. Khi có người lạ nhắn tới, nút \"Chặn\" nằm ngay trên đầu cuộc trò chuyện đó."
        font.pixelSize: 12
        wrapMode: Text.Wrap
        color: Theme.mutedText
        Layout.fillWidth: true
    }
}
