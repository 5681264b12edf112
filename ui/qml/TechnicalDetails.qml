import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A collapsed "Chi tiết kỹ thuật" row; expanded, the selectable details and a copy button.
ColumnLayout {
    id: root
    property string details
    property bool expanded: false
    spacing: 4

    ItemDelegate {
        text: (root.expanded ? "\u25BE " : "\u25B8 ") + "Chi tiết kỹ thuật"
        font.pixelSize: 13
        onClicked: root.expanded = !root.expanded
        Layout.fillWidth: true
    }
    TextEdit {
        visible: root.expanded
        text: root.details
        readOnly: true
        selectByMouse: true
        wrapMode: Text.Wrap
        font.pixelSize: 11.5 * 1.33
        color: palette.windowText
        Layout.fillWidth: true
    }
    Button {
        visible: root.expanded
        flat: true
        text: "Chép chi tiết"
        onClicked: {
            app.copyText(root.details)
            copied.open()
        }
    }
    ToolTip {
        id: copied
        text: "Đã chép chi tiết kỹ thuật"
        timeout: 4000
    }
}
