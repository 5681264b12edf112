import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// A newer version from the organisation's address: install now or later.
AppDialog {
    id: dialog
    objectName: "updateOffer"
    property string version
    property string notes
    property bool answer: false
    signal answered(bool install)
    title: "Đã có bản " + version
    width: Math.min(460, parent.width - 48)

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property ColumnLayout body: ColumnLayout {
        spacing: 12
        Label {
            text: "Bản đang dùng: " + Settings.appVersion
            color: Theme.onSurfaceVariant
            Layout.fillWidth: true
        }
        ScrollView {
            visible: dialog.notes !== ""
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(notesText.implicitHeight, 260)
            Label {
                id: notesText
                width: dialog.availableWidth
                text: dialog.notes
                wrapMode: Text.Wrap
                color: Theme.onSurface
                lineHeight: 1.3
            }
        }
    }
    footer: DialogButtons {
        TextButton { text: "Để sau"; onClicked: dialog.close() }
        FilledButton {
            objectName: "installUpdate"
            text: "Tải và cài"
            onClicked: {
                dialog.answer = true
                dialog.close()
            }
        }
    }
    onAboutToHide: answered(answer)
}
