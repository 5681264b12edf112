import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Covers the whole window, dialogs included, while the app is locked; only the call layer is
// above it. The node keeps receiving underneath.
Popup {
    id: curtain
    objectName: "lockCurtain"
    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    z: 900
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    visible: App.lock !== null && App.lock.locked
    background: Rectangle { color: Theme.background }
    Overlay.modal: Item {}

    onOpened: {
        field.text = ""
        field.forceActiveFocus()
    }

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: curtain.body
    readonly property Item body: Item {
        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(360, parent.width - 48)
            spacing: 12
            PeerAvatar {
                peerId: App.started ? Profile.ownId : ""
                name: App.started ? Profile.ownName : ""
                radius: 34
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                text: App.started ? Profile.ownName : ""
                font.pixelSize: 22
                color: Theme.onSurface
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
            }
            Label {
                text: "Palvero đang khóa"
                font.pixelSize: 12
                color: Theme.mutedText
                Layout.alignment: Qt.AlignHCenter
            }
            Label { text: "Mật khẩu"; font.pixelSize: 12; color: Theme.primary; Layout.topMargin: 8 }
            TextField {
                id: field
                objectName: "lockPassword"
                Accessible.name: "Mật khẩu"
                echoMode: TextInput.Password
                passwordCharacter: "•"
                leftPadding: 40
                Layout.fillWidth: true
                onAccepted: curtain.tryUnlock()
                Icon { name: "lock"; anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter }
            }
            Label {
                objectName: "lockError"
                visible: text !== ""
                text: !App.lock ? "" : App.lock.waitSeconds > 0 ? "Mật khẩu chưa đúng. Thử lại sau " + App.lock.waitSeconds + " giây"
                                                                 : App.lock.error
                color: Theme.error
                font.pixelSize: 12
                Layout.fillWidth: true
            }
            FilledButton {
                objectName: "unlockButton"
                text: "Mở khóa"
                enabled: App.lock !== null && !App.lock.busy && App.lock.waitSeconds === 0
                Layout.fillWidth: true
                onClicked: curtain.tryUnlock()
            }
            Label {
                objectName: "lockNote"
                text: "Palvero vẫn nhận tin nhắn khi đang khóa. Nếu quên mật khẩu, hãy nhờ người quản trị máy tính giúp: "
                      + "họ gỡ được mật khẩu trong thư mục dữ liệu của Palvero mà tin nhắn vẫn còn nguyên."
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 12
                color: Theme.mutedText
                Layout.fillWidth: true
                Layout.topMargin: 8
            }
        }
    }
    function tryUnlock() { if (App.lock) App.lock.unlock(field.text) }
    Connections {
        target: App.lock
        function onUnlocked() { field.text = "" }
        function onRejected() {
            field.text = ""
            field.forceActiveFocus()
        }
    }
}
