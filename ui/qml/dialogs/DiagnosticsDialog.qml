import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The node's state and recent log as plain text, for the administrator; no message content.
AppDialog {
    id: dialog
    objectName: "diagnosticsDialog"
    title: "Chẩn đoán"
    width: Math.min(640, parent.width - 64) + leftPadding + rightPadding
    property int revision: 0 // grows when the interface list arrives
    property bool copied: false
    readonly property string summary: revision >= 0 && Settings.revision >= 0 && App.diagnostics ? App.diagnostics.summary() : ""

    Connections {
        target: App.diagnostics
        function onLoaded() { dialog.revision++ }
    }
    onOpened: if (App.diagnostics) App.diagnostics.load()
    Timer { id: copiedTimer; interval: 4000; onTriggered: dialog.copied = false }

    contentItem: ColumnLayout {
        spacing: 10
        Label {
            text: "Gửi thông tin này cho người quản trị khi cần hỗ trợ. Không có nội dung tin nhắn ở đây."
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.mutedText
            Layout.fillWidth: true
        }
        Rectangle {
            color: "transparent"
            border.color: Theme.outlineVariant
            radius: 8
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(480, dialog.parent.height - 220)
            ScrollView {
                anchors.fill: parent
                anchors.margins: 8
                TextArea {
                    objectName: "diagnosticsText"
                    Accessible.name: "Thông tin chẩn đoán"
                    text: dialog.summary
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.pixelSize: 12
                    // TextArea has no line height; the spacing comes from the font's leading.
                    color: Theme.onSurface
                    background: null
                }
            }
        }
        Label {
            visible: dialog.copied
            text: "Đã chép thông tin chẩn đoán"
            color: Theme.accent
            Layout.alignment: Qt.AlignHCenter
        }
    }
    footer: DialogButtons {
        TextButton {
            text: "Mở thư mục dữ liệu"
            onClicked: if (App.diagnostics) App.openPath(App.diagnostics.dataFolder())
        }
        TextButton {
            objectName: "copyDiagnostics"
            text: "Chép"
            onClicked: {
                App.copyText(App.diagnostics ? App.diagnostics.summary() : "")
                dialog.copied = true
                copiedTimer.restart()
            }
        }
        FilledButton { text: "Đóng"; onClicked: dialog.close() }
    }
}
