import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The root window: the running node (a placeholder until the home page arrives) or the
// startup error screen.
ApplicationWindow {
    id: window
    width: app.windowWidth
    height: app.windowHeight
    minimumWidth: 420
    minimumHeight: 520
    visible: app.showAtStart
    title: app.windowTitle
    onClosing: (close) => {
        close.accepted = false
        app.requestClose()
    }

    Connections {
        target: app
        function onShowRequested() {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    Material.theme: app.dark ? Material.Dark : Material.Light
    Material.accent: app.dark ? "#5CC3BF" : "#0E7C7B"
    color: app.dark ? "#101615" : "#F1F4F3"

    Loader {
        anchors.fill: parent
        sourceComponent: app.errorText === "" && app.started ? running : (app.errorText !== "" ? failed : null)
    }

    Component {
        id: running
        Item {
        ColumnLayout {
            anchors.centerIn: parent
            spacing: 8
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: app.ownName
                font.pixelSize: 22
                color: app.dark ? "#E2EBE9" : "#17211F"
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: app.fingerprint
                font.family: "monospace"
                color: app.dark ? "#93A29E" : "#5E6B68"
            }
        }
        }
    }

    Component {
        id: failed
        StartupError {
            errorText: app.errorText
            advice: app.advice
            dark: app.dark
        }
    }
}
