import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// One line of text, at most 60 characters; an empty answer is refused with a reason.
AppDialog {
    id: dialog
    property string message
    property string hint
    property string initialText
    property string confirmLabel
    property string error
    property string answer
    property bool submitted: false
    signal answered(string text, bool ok)
    width: Math.min(420, parent.width - 48)

    // Typing replaces what was there (a new name, not the old one with more added).
    onOpened: {
        field.selectAll()
        field.forceActiveFocus()
    }

    function submit() {
        const problem = App.promptError(field.text, confirmLabel)
        if (problem !== "") {
            error = problem
            return
        }
        answer = field.text.trim()
        submitted = true
        close()
    }

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property ColumnLayout body: ColumnLayout {
        spacing: 8
        Label {
            visible: dialog.message !== ""
            text: dialog.message
            wrapMode: Text.Wrap
            color: Theme.onSurfaceVariant
            Layout.fillWidth: true
        }
        TextField {
            id: field
            objectName: "promptField"
            Accessible.name: dialog.title
            text: dialog.initialText
            placeholderText: dialog.hint
            maximumLength: App.maxName
            focus: true
            selectByMouse: true
            Layout.fillWidth: true
            onTextEdited: dialog.error = ""
            // Only an Enter pressed in the open dialog: the one that opened it (on a menu row or a
            // button) is no answer, and must not show "Chưa nhập gì" before anything was typed.
            onAccepted: if (dialog.opened) dialog.submit()
        }
        RowLayout {
            Label {
                objectName: "promptError"
                visible: dialog.error !== ""
                text: dialog.error
                color: Theme.error
                wrapMode: Text.Wrap
                font.pixelSize: 12
                Layout.fillWidth: true
            }
            Item { Layout.fillWidth: dialog.error === "" }
            Label {
                text: field.length + "/60"
                color: Theme.onSurfaceVariant
                font.pixelSize: 12
            }
        }
    }
    footer: DialogButtons {
        TextButton {
            text: "Hủy"
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "confirmButton"
            text: dialog.confirmLabel
            onClicked: dialog.submit()
        }
    }
    onAboutToHide: answered(answer, submitted)
}
