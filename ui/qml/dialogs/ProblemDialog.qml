import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../controls"

// Something went wrong: the message in plain words, the technical details folded away.
AppDialog {
    id: dialog
    objectName: "problemDialog"
    property string message
    property string details
    signal done()
    width: Math.min(420, parent.width - 80) + leftPadding + rightPadding

    contentItem: ScrollView {
        id: scroll
        contentWidth: availableWidth
        implicitHeight: Math.min(column.implicitHeight, dialog.parent.height - 220)
        ColumnLayout {
            id: column
            width: scroll.availableWidth
            spacing: 12
            Label {
                text: dialog.message
                wrapMode: Text.Wrap
                color: theme.onSurfaceVariant
                lineHeight: 1.3
                Layout.fillWidth: true
            }
            TechnicalDetails {
                visible: dialog.details.trim() !== ""
                details: dialog.details.trim()
                Layout.fillWidth: true
            }
        }
    }
    footer: DialogButtons {
        FilledButton {
            objectName: "confirmButton"
            text: "Đã hiểu"
            onClicked: dialog.close()
        }
    }
    onAboutToHide: done()
}
