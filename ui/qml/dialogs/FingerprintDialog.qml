import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The peer's fingerprint, to compare with the one shown on their machine.
AppDialog {
    id: dialog
    property string fingerprint
    title: "Mã định danh"
    width: Math.min(380, parent.width - 48)
    contentItem: ColumnLayout {
        spacing: 12
        TextEdit {
            text: dialog.fingerprint
            readOnly: true
            selectByMouse: true
            font.family: "monospace"
            font.pixelSize: 18
            color: Theme.onSurface
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "So khớp mã này với mã hiển thị trên máy bên kia để chắc chắn đúng người."
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
            Layout.fillWidth: true
        }
    }
    footer: DialogButtons {
        FilledButton { text: "Đóng"; onClicked: dialog.close() }
    }
}
