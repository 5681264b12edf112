import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// What a user sees when the program could not start: the likely cause in plain words, and the
// technical details to copy for an administrator.
ScrollView {
    id: root
    property string errorText
    property string advice
    contentWidth: availableWidth

    ColumnLayout {
        width: Math.min(460, root.availableWidth - 32)
        x: (root.availableWidth - width) / 2
        spacing: 16

        Item { Layout.preferredHeight: 40 }
        Icon {
            name: "error_outline"
            size: 48
            color: Theme.danger
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Palvero chưa mở được"
            font.pixelSize: 22
            font.weight: Font.Medium
            color: Theme.text
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "advice"
            text: root.advice
            wrapMode: Text.Wrap
            lineHeight: 1.45
            color: Theme.text
            Layout.fillWidth: true
        }
        TechnicalDetails {
            details: root.errorText.trim()
            Layout.fillWidth: true
        }
        Item { Layout.preferredHeight: 24 }
    }
}
