import QtQuick
import Palvero
import QtQuick.Layouts
import QtQuick.Window

// The initials circle in the id's colour, with an optional presence dot.
Item {
    id: avatar
    property string peerId
    property string name
    property real radius: 20
    property bool showPresence: false
    property bool online: false
    property bool group: false
    // Layouts size items by their implicit size: without one, a narrow row squeezes the circle away.
    implicitWidth: radius * 2
    implicitHeight: radius * 2
    width: implicitWidth
    height: implicitHeight
    Layout.minimumWidth: implicitWidth
    Layout.minimumHeight: implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: avatar.group ? avatar.radius * 0.55 : avatar.radius
        color: App.started ? Avatars.colorForId(avatar.peerId) : Theme.primary
        Text {
            anchors.centerIn: parent
            visible: !avatar.group
            text: App.started ? Avatars.initials(avatar.name) : "?"
            color: "white"
            font.weight: Font.DemiBold
            font.pixelSize: Math.max(8, avatar.radius * 0.72)
        }
        // The picture over the circle; the initials show while it loads or when there is none.
        Image {
            anchors.fill: parent
            visible: !avatar.group && status === Image.Ready
            source: !avatar.group && App.started && Avatars.revision >= 0 ? Avatars.url(avatar.peerId) : ""
            sourceSize.width: Math.ceil(avatar.radius * 2 * Screen.devicePixelRatio)
            sourceSize.height: Math.ceil(avatar.radius * 2 * Screen.devicePixelRatio)
            asynchronous: true
            cache: false
        }
        Icon {
            anchors.centerIn: parent
            visible: avatar.group
            name: "groups"
            color: "white"
            size: avatar.radius * 1.1
        }
    }
    Rectangle {
        visible: avatar.showPresence
        width: avatar.radius * 0.6 + 4
        height: width
        radius: width / 2
        x: avatar.width - width + 1 + 2
        y: avatar.height - height + 1 + 2
        color: Theme.schemeSurface
        Rectangle {
            anchors.centerIn: parent
            width: avatar.radius * 0.6
            height: width
            radius: width / 2
            color: avatar.online ? "#2FB344" : Theme.outline
        }
    }
}
