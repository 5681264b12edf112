import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// What a user sees when the program could not start: the likely cause in plain words, and the
// technical details to copy for an administrator.
ScrollView {
    id: root
    property string errorText
    property string advice
    property bool dark: false
    contentWidth: availableWidth

    ColumnLayout {
        width: Math.min(460, root.availableWidth - 32)
        x: (root.availableWidth - width) / 2
        spacing: 16

        Item { Layout.preferredHeight: 40 }
        Label {
            text: "\u26A0"
            font.pixelSize: 44
            color: root.dark ? "#F08A7E" : "#C0392B"
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: "Palvero chưa mở được"
            font.pixelSize: 22
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            text: root.advice
            wrapMode: Text.Wrap
            lineHeight: 1.45
            Layout.fillWidth: true
        }
        TechnicalDetails {
            visible: root.errorText !== ""
            details: root.errorText
            Layout.fillWidth: true
        }
    }
}
