import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// A file in a bubble: a picture that is here, or a card with its type, name, size, state and
// the buttons that drive the transfer.
Item {
    id: card
    property var file
    property string itemId
    property color around: Theme.surface // the bubble's colour, for the picture's corners
    // The widest the bubble lets a picture be; a narrow window makes it smaller than 320.
    property real maxWidth: 320
    readonly property bool picture: file && file.picture !== ""
    implicitWidth: picture ? preview.implicitWidth : 340
    implicitHeight: picture ? preview.implicitHeight : body.implicitHeight

    ColumnLayout {
        id: preview
        visible: card.picture
        spacing: 4
        Image {
            id: image
            objectName: "picture"
            source: card.picture ? card.file.picture : ""
            asynchronous: true
            fillMode: Image.PreserveAspectFit
            sourceSize.width: 640
            sourceSize.height: 640
            // Within 320 each way and within the bubble, its shape kept.
            readonly property real fit: Math.min(1, Math.min(320, card.maxWidth) / Math.max(1, implicitWidth), 320 / Math.max(1, implicitHeight))
            Layout.preferredWidth: status === Image.Ready ? implicitWidth * fit : Math.min(200, card.maxWidth)
            Layout.preferredHeight: status === Image.Ready ? implicitHeight * fit : 40
            Label {
                anchors.centerIn: parent
                visible: image.status === Image.Error
                text: "Không mở được ảnh"
                color: Theme.mutedText
            }
            CornerMask { anchors.fill: parent; radius: 8; color: card.around; visible: image.status === Image.Ready }
            TapHandler { onTapped: Conversation.fileAction(card.itemId, Conversation.Open) }
            HoverHandler { cursorShape: Qt.PointingHandCursor }
        }
        Label {
            text: card.file ? card.file.name : ""
            color: Theme.mutedText
            font.pointSize: 11.5 * 0.75
            elide: Text.ElideRight
            Layout.maximumWidth: 320
        }
    }

    ColumnLayout {
        id: body
        visible: !card.picture
        width: card.width
        spacing: 8
        RowLayout {
            spacing: 12
            Layout.fillWidth: true
            Rectangle {
                implicitWidth: 42
                implicitHeight: 48
                radius: 8
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.12)
                Label {
                    anchors.centerIn: parent
                    text: card.file ? card.file.badge : ""
                    color: Theme.accent
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                }
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label {
                    objectName: "fileName"
                    text: card.file ? card.file.name : ""
                    color: Theme.text
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    lineHeight: 1.3
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "fileStatus"
                    visible: card.file && !card.file.transferring
                    text: card.file ? card.file.size + " · " + card.file.status : ""
                    color: !card.file ? Theme.mutedText : card.file.tone === "danger" ? Theme.danger
                                                      : card.file.tone === "accent" ? Theme.accent : Theme.mutedText
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Label {
                    visible: card.file && card.file.transferring && card.file.progress >= 0
                    text: card.file ? card.file.progressText : ""
                    color: Theme.mutedText
                    font.pixelSize: 12
                }
            }
        }
        ProgressBar {
            id: bar
            visible: card.file && card.file.transferring
            from: 0
            to: 1
            value: card.file && card.file.progress >= 0 ? card.file.progress : 0
            indeterminate: card.file && card.file.progress < 0
            Layout.fillWidth: true
            background: Rectangle {
                implicitHeight: 4
                radius: 3
                color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15)
            }
            // Built here and handed over: an id inside the deferred contentItem would make it immediate.
            contentItem: bar.track
            readonly property Item track: Item {
                id: track
                implicitHeight: 4
                property real sweep
                clip: true
                Rectangle {
                    width: bar.indeterminate ? track.width * 0.3 : bar.visualPosition * track.width
                    height: track.height
                    radius: 3
                    color: Theme.accent
                    x: bar.indeterminate ? track.sweep * track.width * 0.7 : 0
                }
                SequentialAnimation on sweep {
                    running: bar.indeterminate && bar.visible
                    loops: Animation.Infinite
                    NumberAnimation { from: 0; to: 1; duration: 900 }
                    NumberAnimation { from: 1; to: 0; duration: 900 }
                }
            }
        }
        Flow {
            visible: card.file && card.file.buttons.length > 0
            spacing: 6
            layoutDirection: Qt.RightToLeft
            Layout.fillWidth: true
            Repeater {
                // Laid out from the end, so the list is reversed to keep its order on screen.
                model: card.file ? card.file.buttons.slice().reverse() : []
                // Both kinds in one slot and only the right one shown: a Loader's components would
                // need the row handed to them.
                delegate: Item {
                    id: slot
                    required property var modelData
                    implicitWidth: slot.modelData.filled ? filledButton.implicitWidth : plainButton.implicitWidth
                    implicitHeight: 34
                    FilledButton {
                        id: filledButton
                        visible: slot.modelData.filled
                        text: slot.modelData.label
                        implicitHeight: 34
                        leftPadding: 16
                        rightPadding: 16
                        onClicked: Conversation.fileAction(slot.modelData.itemId, slot.modelData.action)
                    }
                    // An outlined chip on both sides of the chat, so "Hủy" reads as a button
                    // in one's own bubble as much as in the other's.
                    TextButton {
                        id: plainButton
                        visible: !slot.modelData.filled
                        text: slot.modelData.label
                        tint: Theme.text
                        implicitHeight: 34
                        onClicked: Conversation.fileAction(slot.modelData.itemId, slot.modelData.action)
                        background: Rectangle {
                            radius: height / 2
                            color: plainButton.down || plainButton.hovered ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, 0.08) : "transparent"
                            border.width: 1
                            border.color: Theme.outline
                        }
                    }
                }
            }
        }
    }
}
