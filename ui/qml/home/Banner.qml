import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// A notice above the conversation list; clickable when it leads somewhere.
Rectangle {
    id: banner
    property string iconName
    property string text
    property color fill
    property color ink
    property bool clickable: false
    signal clicked()
    radius: 12
    color: fill
    implicitHeight: row.implicitHeight + 20
    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10
        Icon { name: banner.iconName; color: banner.ink; size: 20; Layout.alignment: Qt.AlignTop }
        Label { text: banner.text; wrapMode: Text.Wrap; color: banner.ink; font.pixelSize: 13; Layout.fillWidth: true }
    }
    MouseArea {
        anchors.fill: parent
        enabled: banner.clickable
        cursorShape: banner.clickable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: banner.clicked()
    }
}
