import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// A collapsed "Chi tiết kỹ thuật" row; expanded, the selectable details and a copy button.
ColumnLayout {
    id: root
    property string details
    property bool expanded: false
    spacing: 4

    ItemDelegate {
        objectName: "detailsToggle"
        text: "Chi tiết kỹ thuật"
        focusPolicy: Qt.StrongFocus
        padding: 6
        contentItem: RowLayout {
            spacing: 6
            Icon {
                name: root.expanded ? "expand_more" : "chevron_right"
                size: 18
                color: Theme.mutedText
            }
            Label {
                text: "Chi tiết kỹ thuật"
                font.pixelSize: 13
                color: Theme.mutedText
                Layout.fillWidth: true
            }
        }
        background: Item {}
        onClicked: root.expanded = !root.expanded
        Layout.fillWidth: true
    }
    TextEdit {
        visible: root.expanded
        text: root.details
        readOnly: true
        selectByMouse: true
        wrapMode: Text.Wrap
        font.pointSize: 11.5 * 0.75 // 11.5 logical pixels
        color: Theme.mutedText
        selectionColor: Theme.primaryContainer
        selectedTextColor: Theme.onPrimaryContainer
        Layout.fillWidth: true
        Layout.leftMargin: 6
    }
    TextButton {
        visible: root.expanded
        text: "Chép chi tiết"
        contentItem: RowLayout {
            spacing: 8
            Icon { name: "content_copy"; size: 18; color: Theme.primary }
            Label { text: "Chép chi tiết"; color: Theme.primary; font.weight: Font.Medium }
        }
        onClicked: {
            App.copyText(root.details)
            if (root.visible) App.toast("Đã chép chi tiết kỹ thuật")
        }
    }
}
