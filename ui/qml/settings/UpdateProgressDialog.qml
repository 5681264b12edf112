import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The installer download; only "Hủy" or the end of the download closes it.
AppDialog {
    id: dialog
    objectName: "updateProgress"
    property string version
    property real received: 0
    property real total: -1
    readonly property bool known: total >= 1 && received > 0
    title: "Đang tải bản " + version
    width: Math.min(420, parent.width - 48)
    closePolicy: Popup.NoAutoClose

    Connections {
        target: App.updates
        function onProgress(received, total) {
            dialog.received = received
            dialog.total = total
        }
        function onDownloadEnded() { dialog.close() }
    }

    contentItem: ColumnLayout {
        spacing: 12
        ProgressBar {
            indeterminate: !dialog.known
            value: dialog.known ? Math.min(1, dialog.received / dialog.total) : 0
            Layout.fillWidth: true
        }
        Label {
            objectName: "updateProgressText"
            text: dialog.known ? Math.floor(100 * Math.min(1, dialog.received / dialog.total)) + "%" : "Đang kết nối…"
            color: Theme.onSurfaceVariant
        }
    }
    footer: DialogButtons {
        TextButton {
            objectName: "cancelUpdate"
            text: "Hủy"
            onClicked: {
                if (App.updates) App.updates.cancel()
                dialog.close()
            }
        }
    }
}
