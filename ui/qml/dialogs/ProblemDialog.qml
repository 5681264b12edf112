import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Something went wrong: the message in plain words, the technical details folded away.
AppDialog {
    id: dialog
    objectName: "problemDialog"
    property string message
    property string details
    signal done()
    signal understood() // "Đã hiểu" pressed, not just closed

    width: Math.min(420, parent.width - 80) + leftPadding + rightPadding

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property ScrollView body: ScrollView {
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
                color: Theme.onSurfaceVariant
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
            id: understoodButton
            objectName: "confirmButton"
            text: "Đã hiểu"
            onClicked: {
                dialog.understood()
                dialog.close()
            }
        }
    }
    // Enter answers it, as it does any focused button.
    onOpened: understoodButton.forceActiveFocus()
    onAboutToHide: done()
}
