import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../controls"

// The user's own id: as a QR code, as the short fingerprint and in full, with a copy button.
AppDialog {
    id: dialog
    objectName: "myQrDialog"
    title: "Mã QR của tôi"
    width: Math.min(420, parent.width - 80)
    // Never wider than the dialog's content, panel margins included.
    readonly property int side: parent ? Math.min(Math.max(180, Math.min(360, parent.width - 120, parent.height - 330)),
                                                  availableWidth - 22) : 180
    property bool copied: false

    Timer { id: copiedTimer; interval: 4000; onTriggered: dialog.copied = false }

    contentItem: Flickable {
        implicitHeight: Math.min(column.implicitHeight, dialog.parent.height - 200)
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 10
            Label {
                text: "Người kia mở Palvero, bấm \"Thêm người\" rồi quét mã này. Ở khác mạng thì chỉ cần chép mã bên dưới gửi cho họ qua email hay Zalo."
                wrapMode: Text.Wrap
                color: theme.mutedText
                Layout.fillWidth: true
            }
            Rectangle {
                color: "white"
                radius: 12
                border.color: theme.rule
                border.width: 1
                implicitWidth: dialog.side + 20
                implicitHeight: dialog.side + 20
                Layout.alignment: Qt.AlignHCenter
                Image {
                    objectName: "qrCode"
                    x: 10
                    y: 10
                    width: dialog.side
                    height: dialog.side
                    source: "image://qr/" + encodeURIComponent(node.ownLink)
                    sourceSize: Qt.size(dialog.side, dialog.side)
                    smooth: false
                    cache: false
                    Accessible.name: "Mã QR chứa mã định danh của máy này"
                }
            }
            Label {
                text: node.fingerprint
                font.pixelSize: 24
                font.letterSpacing: 1.5
                font.weight: Font.DemiBold
                color: theme.onSurface
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                text: node.ownName + " · mã rút gọn để đối chiếu"
                color: theme.mutedText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Label { text: "Mã định danh đầy đủ"; font.pixelSize: 12; color: theme.primary; Layout.topMargin: 6 }
            TextEdit {
                objectName: "fullId"
                text: node.groupedOwnId
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.family: "monospace"
                font.pixelSize: 14
                color: theme.onSurface
                Layout.fillWidth: true
            }
            Label {
                visible: dialog.copied
                text: "Đã chép mã định danh của bạn"
                color: theme.accent
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }
    footer: DialogButtons {
        TextButton {
            objectName: "copyMyCode"
            text: "Chép mã của tôi"
            onClicked: {
                app.copyText(node.ownLink)
                dialog.copied = true
                copiedTimer.restart()
            }
        }
        TextButton { text: "Đóng"; onClicked: dialog.close() }
    }
}
