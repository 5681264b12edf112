import QtQuick
import Palvero
import QtQuick.Controls
import QtQuick.Layouts

// A titled block of a settings screen: title, optional description, then its children.
ColumnLayout {
    id: section
    property string title
    property string description
    default property alias content: body.data
    spacing: 0

    Label {
        text: section.title
        font.pixelSize: 16
        font.weight: Font.Medium
        color: Theme.onSurface
        Layout.fillWidth: true
    }
    Label {
        visible: section.description !== ""
        text: section.description
        font.pixelSize: 12
        lineHeight: 1.4
        wrapMode: Text.Wrap
        color: Theme.mutedText
        Layout.fillWidth: true
        Layout.topMargin: 2
    }
    ColumnLayout {
        id: body
        Layout.topMargin: 8
        Layout.bottomMargin: 20
        Layout.fillWidth: true
    }
}
