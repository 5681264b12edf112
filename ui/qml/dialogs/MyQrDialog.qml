import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The user's own id: as a QR code, as the short fingerprint and in full, with a copy button.
AppDialog {
    id: dialog
    objectName: "myQrDialog"
    title: "Mã QR của tôi"
    width: Math.min(420, parent.width - 80)
    // Never wider than the dialog's content, panel margins included, and small enough that the
    // whole card fits a 700 px window without scrolling (about 500 px go to the texts around it).
    readonly property int side: parent ? Math.min(Math.max(160, Math.min(360, parent.width - 120, parent.height - 500)),
                                                  availableWidth - 22) : 160
    property bool copied: false

    Timer { id: copiedTimer; interval: 4000; onTriggered: dialog.copied = false }

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property Flickable body: Flickable {
        objectName: "myQrContent"
        implicitHeight: Math.min(column.implicitHeight, dialog.parent.height - 200)
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { id: bar }
        ColumnLayout {
            id: column
            // Clear of the scroll bar when there is one, so no text runs under it.
            width: parent.width - (bar.size < 1 ? bar.width + 4 : 0)
            spacing: 10
            Label {
                objectName: "myQrHow"
                text: "Trong mạng cơ quan không cần mã này: đồng nghiệp tự thấy nhau. Với người ở mạng khác, bấm \"Chép mã của tôi\" rồi gửi cho họ qua email hay Zalo; họ dán vào \"Thêm người\" trên máy của họ. Mã QR chứa đúng dòng đó: camera điện thoại đọc ra dòng palvero://peer/…, gửi dòng ấy sang máy tính rồi dán vào \"Thêm người\"."
                wrapMode: Text.Wrap
                color: Theme.mutedText
                Layout.fillWidth: true
            }
            Rectangle {
                color: "white"
                radius: 12
                border.color: Theme.rule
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
                    source: "image://qr/" + encodeURIComponent(Profile.ownLink)
                    sourceSize.width: dialog.side
                    sourceSize.height: dialog.side
                    smooth: false
                    cache: false
                    Accessible.name: "Mã QR chứa mã định danh của máy này"
                }
            }
            Label {
                text: Profile.fingerprint
                font.pixelSize: 24
                font.letterSpacing: 1.5
                font.weight: Font.DemiBold
                color: Theme.onSurface
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                text: Profile.ownName + " · mã rút gọn để đối chiếu"
                color: Theme.mutedText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Label { text: "Mã định danh đầy đủ"; font.pixelSize: 12; color: Theme.primary; Layout.topMargin: 6 }
            TextEdit {
                objectName: "fullId"
                text: Profile.groupedOwnId
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.family: "monospace"
                font.pixelSize: 14
                color: Theme.onSurface
                Layout.fillWidth: true
            }
            Label {
                visible: dialog.copied
                text: "Đã chép mã định danh của bạn"
                color: Theme.accent
                Layout.alignment: Qt.AlignHCenter
            }
        }
    }
    footer: DialogButtons {
        TextButton {
            objectName: "copyMyCode"
            text: "Chép mã của tôi"
            onClicked: {
                App.copyText(Profile.ownLink)
                dialog.copied = true
                copiedTimer.restart()
            }
        }
        TextButton { text: "Đóng"; onClicked: dialog.close() }
    }
}
