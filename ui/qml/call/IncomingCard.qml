import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// A call that rings: who calls, audio or video, and the answers. A stranger is shown as such,
// with the fingerprint to check and a way to block.
Item {
    id: card
    objectName: "incomingCard"
    property CallController controller
    property Dialogs dialogs
    readonly property bool stranger: controller && controller.peerIsStranger
    implicitHeight: box.implicitHeight + 8
    // The keyboard goes to "Trả lời" as the call comes (Enter answers, Tab reaches "Từ chối"),
    // unless it is in a text field: a space typed there must not answer. From anywhere,
    // Ctrl+Shift+A answers and Ctrl+Shift+D declines.
    Component.onCompleted: {
        const w = Window.window
        const f = w ? w.activeFocusItem : null
        if (!(f && f.cursorPosition !== undefined)) acceptButton.forceActiveFocus(Qt.TabFocusReason)
    }
    Shortcut { sequence: "Ctrl+Shift+A"; onActivated: card.controller.accept() }
    Shortcut { sequence: "Ctrl+Shift+D"; onActivated: card.controller.decline() }

    // The elevation: a soft edge below the card.
    Rectangle {
        anchors.fill: box
        anchors.topMargin: 3
        anchors.bottomMargin: -3
        radius: 16
        color: Qt.rgba(0, 0, 0, Theme.dark ? 0.45 : 0.16)
    }
    Rectangle {
        id: box
        width: parent.width
        implicitHeight: column.implicitHeight + 32
        radius: 16
        color: Theme.surfaceContainerHigh
        border.color: Theme.outlineVariant

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12
            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                PeerAvatar { peerId: card.controller ? card.controller.peerId : ""; name: card.controller ? card.controller.peerName : "" }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "callerName"
                        text: card.stranger ? "Người lạ" : (card.controller ? card.controller.peerName : "")
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: Theme.onSurface
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        text: card.controller && card.controller.isVideo ? "Cuộc gọi video đến" : "Cuộc gọi thoại đến"
                        font.pixelSize: 13
                        color: Theme.mutedText
                        Layout.fillWidth: true
                    }
                }
            }
            Rectangle {
                objectName: "strangerBox"
                visible: card.stranger
                radius: 10
                color: Theme.tertiaryContainer
                implicitHeight: strangerText.implicitHeight + 20
                Layout.fillWidth: true
                ColumnLayout {
                    id: strangerText
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 4
                    Label {
                        text: card.controller ? card.controller.peerFingerprint : ""
                        font.family: "monospace"
                        font.pixelSize: 13
                        color: Theme.onTertiaryContainer
                        wrapMode: Text.WrapAnywhere
                        Layout.fillWidth: true
                    }
                    Label {
                        text: "Người này chưa có trong danh bạ của bạn."
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Theme.onTertiaryContainer
                        Layout.fillWidth: true
                    }
                }
            }
            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Button {
                    id: declineButton
                    objectName: "declineButton"
                    text: "Từ chối"
                    flat: true
                    implicitHeight: 40
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    contentItem: RowLayout {
                        spacing: 6
                        Item { Layout.fillWidth: true }
                        Icon { name: "call_end"; size: 18; color: Theme.danger }
                        Label { text: declineButton.text; color: Theme.danger; font.weight: Font.Medium }
                        Item { Layout.fillWidth: true }
                    }
                    background: Rectangle {
                        radius: height / 2
                        color: Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, declineButton.down ? 0.12 : declineButton.hovered ? 0.08 : 0)
                        border.color: Theme.danger
                    }
                    onClicked: card.controller.decline()
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.delay: Theme.tooltipDelay
                    ToolTip.text: "Từ chối (Ctrl+Shift+D)"
                }
                FilledButton {
                    id: acceptButton
                    objectName: "acceptButton"
                    text: "Trả lời"
                    leftPadding: 12
                    rightPadding: 12
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    contentItem: RowLayout {
                        spacing: 6
                        Item { Layout.fillWidth: true }
                        Icon { name: card.controller && card.controller.isVideo ? "videocam" : "call"; size: 18; color: Theme.onPrimary }
                        Label { text: acceptButton.text; color: Theme.onPrimary; font.weight: Font.Medium }
                        Item { Layout.fillWidth: true }
                    }
                    onClicked: card.controller.accept()
                    ToolTip.visible: hovered || visualFocus
                    ToolTip.delay: Theme.tooltipDelay
                    ToolTip.text: "Trả lời (Ctrl+Shift+A)"
                }
            }
            Button {
                id: blockButton
                objectName: "blockCallerButton"
                visible: card.stranger
                text: "Chặn"
                flat: true
                implicitHeight: 36
                Layout.alignment: Qt.AlignRight
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "block"; size: 18; color: Theme.error }
                    Label { text: blockButton.text; color: Theme.error; font.weight: Font.Medium }
                }
                background: Rectangle {
                    radius: height / 2
                    color: Theme.error
                    opacity: blockButton.down ? 0.12 : blockButton.hovered ? 0.08 : 0
                }
                onClicked: {
                    const id = card.controller.peerId
                    const name = card.controller.peerName
                    card.dialogs.confirm("Chặn người này",
                        "\"" + name + "\" sẽ không nhắn tin hay gọi cho bạn được nữa. Bạn bỏ chặn lại được bất cứ lúc nào trong Cài đặt, mục Riêng tư.",
                        "Chặn", yes => { if (yes) Home.block(id) })
                }
            }
        }
    }
}
