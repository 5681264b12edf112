import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The call over the whole window: the peer's video (or avatar, name and status), the own
// preview, and the round buttons.
Rectangle {
    id: stage
    objectName: "callStage"
    property CallController controller
    readonly property bool video: controller && controller.isVideo
    readonly property bool showRemote: video && controller.remoteVideo && controller.peerCameraOn
    // Moves every second while the stage is shown, so the running time follows.
    property int tick: 0
    color: video ? "black" : Qt.rgba(Theme.background.r, Theme.background.g, Theme.background.b, 0.98)
    focus: true

    Timer { interval: 1000; repeat: true; running: true; onTriggered: stage.tick++ }
    readonly property string status: (stage.tick, controller ? controller.status : "")

    // Clicks stay on the stage, never on the page beneath.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; onWheel: wheel => wheel.accepted = true }
    // The keyboard comes to the call's buttons: what is typed must not go to a page hidden below.
    Component.onCompleted: micButton.forceActiveFocus()

    VideoView {
        id: remoteVideo
        objectName: "remoteVideo"
        anchors.fill: parent
        visible: stage.showRemote
        crop: true
        Component.onCompleted: if (stage.controller) stage.controller.setRemoteSink(videoSink)
        Component.onDestruction: if (stage.controller) stage.controller.setRemoteSink(null)
    }

    ColumnLayout {
        visible: !stage.showRemote
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 10
        PeerAvatar {
            peerId: stage.controller ? stage.controller.peerId : ""
            name: stage.controller ? stage.controller.peerName : ""
            radius: 48
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
        }
        Label {
            objectName: "stageName"
            text: stage.controller ? stage.controller.peerName : ""
            font.pixelSize: 22
            font.weight: Font.DemiBold
            color: stage.video ? "white" : Theme.text
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Label {
            objectName: "stageStatus"
            text: stage.status
            font.pixelSize: 15
            color: stage.video ? Qt.rgba(1, 1, 1, 0.7) : Theme.mutedText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Label {
            objectName: "peerOff"
            visible: text !== ""
            text: stage.controller ? stage.controller.peerOff : ""
            font.pixelSize: 14
            color: stage.video ? Qt.rgba(1, 1, 1, 0.7) : Theme.mutedText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        Label {
            objectName: "callError"
            visible: text !== ""
            text: stage.controller ? stage.controller.error : ""
            font.pixelSize: 14
            color: Theme.danger
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }

    // The own picture, mirrored like a mirror, while the camera is on.
    Rectangle {
        objectName: "preview"
        visible: stage.video && stage.controller.cameraOn
        width: 180
        height: 135
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 16
        color: "black"
        VideoView {
            objectName: "previewVideo"
            anchors.fill: parent
            mirrored: true
            Component.onCompleted: if (stage.controller) stage.controller.setLocalSink(videoSink)
            Component.onDestruction: if (stage.controller) stage.controller.setLocalSink(null)
        }
        CornerMask { anchors.fill: parent; radius: 10; color: stage.color }
        // An edge, so the preview stands out against a dark picture behind it.
        Rectangle {
            anchors.fill: parent
            radius: 10
            color: "transparent"
            border.color: Qt.rgba(1, 1, 1, 0.35)
        }
    }

    // Keeps the name line readable over a bright picture.
    Rectangle {
        visible: stage.showRemote
        width: parent.width
        height: 64
        gradient: Gradient {
            GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.45) }
            GradientStop { position: 1; color: "transparent" }
        }
    }
    // On a shade of its own too: a picture with white bars or a white wall leaves the gradient
    // too thin behind white letters.
    Rectangle {
        objectName: "peerNameShade"
        visible: stage.showRemote
        x: 12
        y: 10
        width: nameRow.implicitWidth + 16
        height: nameRow.implicitHeight + 10
        radius: height / 2
        color: Qt.rgba(0, 0, 0, 0.55)
        RowLayout {
            id: nameRow
            anchors.centerIn: parent
            spacing: 6
            Label {
                text: (stage.controller ? stage.controller.peerName : "") + " · " + stage.status
                color: "white"
                font.pixelSize: 14
            }
            Icon { visible: stage.controller && !stage.controller.peerMicOn; name: "mic_off"; size: 16; color: "white" }
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 28
        spacing: 14
        CallButton {
            id: micButton
            objectName: "micButton"
            iconName: stage.controller && stage.controller.micOn ? "mic" : "mic_off"
            tip: stage.controller && stage.controller.micOn ? "Tắt tiếng" : "Bật tiếng"
            active: stage.controller && stage.controller.micOn
            onClicked: stage.controller.toggleMic()
        }
        CallButton {
            objectName: "cameraButton"
            visible: stage.video
            iconName: stage.controller && stage.controller.cameraOn ? "videocam" : "videocam_off"
            tip: stage.controller && stage.controller.cameraOn ? "Tắt camera" : "Bật camera"
            active: stage.controller && stage.controller.cameraOn
            onClicked: stage.controller.toggleCamera()
        }
        CallButton {
            objectName: "switchCameraButton"
            visible: stage.video
            iconName: "cameraswitch"
            tip: "Đổi camera"
            onClicked: stage.controller.switchCamera()
        }
        CallButton {
            objectName: "hangUpButton"
            iconName: "call_end"
            tip: "Kết thúc"
            danger: true
            onClicked: stage.controller.hangUp()
        }
    }
}
