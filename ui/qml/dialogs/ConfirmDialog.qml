import QtQuick
import QtQuick.Controls
import Palvero

// A yes/no question; anything but the confirm button answers no. Every question asked this way
// is about something that cannot be taken back (delete, block, leave), so its button says so
// in the error colour.
AppDialog {
    id: dialog
    objectName: "confirmDialog"
    property string message
    property string confirmLabel
    property bool destructive: true
    property bool answer: false
    signal answered(bool yes)
    width: Math.min(420, parent.width - 48)

    contentItem: Label {
        text: dialog.message
        wrapMode: Text.Wrap
        color: Theme.onSurfaceVariant
        lineHeight: 1.3
    }
    footer: DialogButtons {
        TextButton {
            text: "Hủy"
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "confirmButton"
            text: dialog.confirmLabel
            destructive: dialog.destructive
            onClicked: {
                dialog.answer = true
                dialog.close()
            }
        }
    }
    onAboutToHide: answered(answer)
}
