import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Sets or changes the app password; it takes effect at once and does not lock the App.
AppDialog {
    id: dialog
    objectName: "passwordDialog"
    title: Settings.lockEnabled ? "Đổi mật khẩu" : "Đặt mật khẩu mở app"
    width: Math.min(420, parent.width - 48)
    signal finished(bool stored)
    property bool stored: false
    property string problem

    onOpened: first.forceActiveFocus()
    function save() {
        Settings.setAppPassword(first.text, second.text, p => {
            if (p === "") {
                dialog.stored = true
                dialog.close()
            } else {
                // Said in the dialog, next to the fields, for as long as it applies.
                dialog.problem = p
                first.forceActiveFocus()
                first.selectAll()
            }
        })
    }

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property ColumnLayout body: ColumnLayout {
        spacing: 8
        Label { text: "Mật khẩu mới"; font.pixelSize: 12; color: Theme.primary }
        TextField {
            id: first
            objectName: "newPassword"
            Accessible.name: "Mật khẩu mới"
            echoMode: TextInput.Password
            passwordCharacter: "•"
            Layout.fillWidth: true
            onTextEdited: dialog.problem = ""
        }
        Label { text: "Nhập lại"; font.pixelSize: 12; color: Theme.primary }
        TextField {
            id: second
            objectName: "repeatPassword"
            Accessible.name: "Nhập lại mật khẩu"
            echoMode: TextInput.Password
            passwordCharacter: "•"
            Layout.fillWidth: true
            onAccepted: dialog.save()
            onTextEdited: dialog.problem = ""
        }
        Label {
            objectName: "passwordProblem"
            visible: dialog.problem !== ""
            text: dialog.problem
            color: Theme.error
            wrapMode: Text.Wrap
            font.pixelSize: 12
            Layout.fillWidth: true
        }
    }
    footer: DialogButtons {
        TextButton { text: "Hủy"; onClicked: dialog.close() }
        FilledButton { objectName: "savePassword"; text: "Lưu"; onClicked: dialog.save() }
    }
    onAboutToHide: finished(stored)
}
