import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../controls"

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
                color: theme.mutedText
            }
            Label {
                text: "Chi tiết kỹ thuật"
                font.pixelSize: 13
                color: theme.mutedText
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
        color: theme.mutedText
        selectionColor: theme.primaryContainer
        selectedTextColor: theme.onPrimaryContainer
        Layout.fillWidth: true
        Layout.leftMargin: 6
    }
    TextButton {
        visible: root.expanded
        text: "Chép chi tiết"
        contentItem: RowLayout {
            spacing: 8
            Icon { name: "content_copy"; size: 18; color: theme.primary }
            Label { text: "Chép chi tiết"; color: theme.primary; font.weight: Font.Medium }
        }
        onClicked: {
            app.copyText(root.details)
            if (root.visible) app.toast("Đã chép chi tiết kỹ thuật")
        }
    }
}
