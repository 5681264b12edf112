import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Adds someone from another network by the id they sent: pasted as text or as a link.
AppDialog {
    id: dialog
    objectName: "addPersonDialog"
    title: "Thêm người"
    width: Math.min(460, parent.width - 80)
    property string error
    property string addedId
    readonly property var parsed: Home.parseAddress(idField.text)
    signal added(string id)
    signal myCodeRequested()

    onOpened: idField.forceActiveFocus()

    function paste() {
        const text = App.clipboardText()
        if (text.trim() === "") {
            error = "Trong bộ nhớ tạm chưa có gì để dán."
            return
        }
        idField.text = text.trim()
        error = ""
    }
    function submit() {
        const p = dialog.parsed
        if (!p.found) {
            error = p.problem
            return
        }
        const name = nameField.text.trim() !== "" ? nameField.text.trim() : p.name
        Home.addKnownPerson(p.id, name)
        addedId = p.id
        close()
    }

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property Flickable body: Flickable {
        implicitHeight: Math.min(column.implicitHeight, dialog.parent.height - 220)
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { id: bar }
        ColumnLayout {
            id: column
            // Clear of the scroll bar when there is one, so no text runs under it.
            width: parent.width - (bar.size < 1 ? bar.width + 4 : 0)
            spacing: 8
            Label {
                text: "Trong mạng cơ quan, mọi người tự hiện ra trong danh sách, bạn không phải thêm ai. Chỉ khi người kia ở mạng khác, bạn mới cần mã định danh của họ thì mới gọi tới được."
                wrapMode: Text.Wrap
                color: Theme.mutedText
                Layout.fillWidth: true
            }
            Label { text: "Mã định danh của người kia"; font.pixelSize: 12; color: Theme.primary; Layout.topMargin: 8 }
            RowLayout {
                Layout.fillWidth: true
                TextArea {
                    id: idField
                    objectName: "idField"
                    Accessible.name: "Mã định danh của người kia"
                    placeholderText: "Dán mã 40 ký tự, hoặc dòng palvero:// họ gửi"
                    wrapMode: TextEdit.WrapAnywhere
                    selectByMouse: true
                    Layout.fillWidth: true
                    Layout.maximumHeight: 3 * 22 + 24
                    onTextChanged: dialog.error = ""
                    Keys.onReturnPressed: (event) => { event.accepted = true; dialog.submit() }
                    KeyNavigation.priority: KeyNavigation.BeforeItem // Tab leaves the field
                    KeyNavigation.tab: pasteButton
                }
                IconButton { id: pasteButton; objectName: "pasteButton"; iconName: "content_paste"; tip: "Dán từ bộ nhớ tạm"; onClicked: dialog.paste() }
            }
            Label {
                objectName: "idError"
                visible: dialog.error !== ""
                text: dialog.error
                color: Theme.error
                wrapMode: Text.Wrap
                maximumLineCount: 4
                elide: Text.ElideRight
                font.pixelSize: 12
                Layout.fillWidth: true
            }
            RowLayout {
                visible: dialog.parsed.found === true
                spacing: 6
                Icon { name: "check_circle"; size: 16; color: Theme.accent }
                Label { objectName: "idValid"; text: "Mã hợp lệ · " + (dialog.parsed.fingerprint || ""); color: Theme.accent; font.pixelSize: 13 }
            }
            Label { text: "Tên gợi nhớ (không bắt buộc)"; font.pixelSize: 12; color: Theme.primary; Layout.topMargin: 8 }
            Label {
                text: "Khi hai máy nối được với nhau, tên thật của họ sẽ thay vào."
                wrapMode: Text.Wrap
                color: Theme.mutedText
                font.pixelSize: 12
                Layout.fillWidth: true
            }
            TextField {
                id: nameField
                objectName: "nameField"
                Accessible.name: "Tên gợi nhớ"
                placeholderText: "Ví dụ: Chị Lan - Phòng Kế toán"
                maximumLength: App.maxName
                selectByMouse: true
                Layout.fillWidth: true
                onAccepted: dialog.submit()
            }
            Label { text: nameField.length + "/60"; font.pixelSize: 12; color: Theme.onSurfaceVariant; Layout.alignment: Qt.AlignRight }
            Rectangle { height: 1; color: Theme.outlineVariant; Layout.fillWidth: true }
            Label {
                objectName: "codeHow"
                text: "Người kia lấy mã ở \"Mã QR của tôi\" trên máy họ (nút \"Chép mã của tôi\") rồi gửi cho bạn qua email hay Zalo. Nếu họ chỉ đưa mã QR, quét bằng camera điện thoại: điện thoại đọc ra dòng palvero://peer/…, gửi dòng đó sang máy này rồi dán vào ô trên."
                wrapMode: Text.Wrap
                color: Theme.mutedText
                font.pixelSize: 12
                Layout.fillWidth: true
            }
            Button {
                text: "Mã QR của tôi"
                flat: true
                font.capitalization: Font.MixedCase
                Layout.fillWidth: true
                onClicked: dialog.myCodeRequested()
                background: Rectangle { radius: 20; color: "transparent"; border.color: Theme.outline }
            }
        }
    }
    footer: DialogButtons {
        TextButton { text: "Hủy"; onClicked: dialog.close() }
        FilledButton { objectName: "confirmButton"; text: "Thêm"; onClicked: dialog.submit() }
    }
    onAboutToHide: if (addedId !== "") added(addedId)
}
