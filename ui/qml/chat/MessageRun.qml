import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// One message of a run: avatar column, the bubble, and under the run's last bubble the time and
// the delivery state.
Item {
    id: run
    property var row
    property bool isGroup: false
    readonly property bool out: row ? row.out : false
    readonly property bool first: row ? row.first : false
    readonly property bool last: row ? row.last : false
    readonly property real sideMargin: Math.max(12, Math.min(56, width * 0.08))
    implicitHeight: visible ? body.implicitHeight + (first ? 12 : 2) : 0
    // How a screen reader reads the row: who, what, when, and how it went.
    readonly property string readout: !row ? "" : [(out ? "Bạn" : row.authorName) + ": "
                                  + (row.recalled ? "Tin nhắn đã được thu hồi" : row.file ? "tệp " + row.file.name : row.text),
                                  row.fullTime, row.showState ? row.stateLabel : ""].filter(part => part !== "").join(", ")
    function openMenu() { menu.popup(bubble, 24, bubble.height / 2) }
    signal menuShown(bool open)

    RowLayout {
        id: body
        y: run.first ? 12 : 2
        width: parent.width
        layoutDirection: run.out ? Qt.RightToLeft : Qt.LeftToRight
        spacing: 0

        Item {
            Layout.preferredWidth: 48
            Layout.alignment: Qt.AlignTop
            implicitHeight: 36
            PeerAvatar {
                visible: run.first
                radius: 18
                peerId: run.row ? run.row.author : ""
                name: run.row ? run.row.authorName : ""
                // Placed, not anchored: a reused row switching sides would keep both anchors'
                // stretched width for a moment, and the circle kept it afterwards.
                x: run.out ? parent.width - width : 0
            }
        }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Layout.maximumWidth: (run.width - 48 - run.sideMargin)
            Label {
                visible: run.isGroup && !run.out && run.first
                text: run.row ? run.row.authorName : ""
                color: run.row ? run.row.authorColor : Theme.text
                font.pixelSize: 13
                font.weight: Font.DemiBold
                Layout.alignment: run.out ? Qt.AlignRight : Qt.AlignLeft
            }
            Item {
                id: bubble
                objectName: "bubble"
                readonly property real maxWidth: (run.width - 48 - run.sideMargin) * 0.8
                Layout.alignment: run.out ? Qt.AlignRight : Qt.AlignLeft
                implicitWidth: Math.min(maxWidth, content.implicitWidth + 24)
                implicitHeight: content.implicitHeight + 17
                readonly property bool plain: run.out && !(run.row && run.row.recalled)
                BubbleShape {
                    anchors.fill: parent
                    fill: bubble.plain ? Theme.ownBubble : Theme.surface
                    strokeWidth: bubble.plain ? 0 : 1
                    stroke: Theme.border
                    // Squared corners on the avatar side join a run into one block.
                    tl: !run.out && !run.first ? 4 : 14
                    bl: !run.out && !run.last ? 4 : 14
                    tr: run.out && !run.first ? 4 : 14
                    br: run.out && !run.last ? 4 : 14
                }

                RowLayout {
                    id: content
                    x: 12
                    y: 8
                    width: bubble.width - 24
                    spacing: 6
                    Icon { visible: run.row && run.row.recalled; name: "block"; size: 16; color: Theme.mutedText }
                    FileCard {
                        visible: run.row && !run.row.recalled && run.row.file !== undefined && run.row.file !== null
                        file: visible ? run.row.file : null
                        itemId: run.row ? run.row.itemId : ""
                        around: bubble.plain ? Theme.ownBubble : Theme.surface
                        maxWidth: bubble.maxWidth - 24
                        Layout.preferredWidth: Math.min(implicitWidth, bubble.maxWidth - 24)
                    }
                    TextEdit {
                        id: messageText
                        visible: !(run.row && !run.row.recalled && run.row.file)
                        text: run.row ? (run.row.recalled ? "Tin nhắn đã được thu hồi" : run.row.text) : ""
                        readOnly: true
                        selectByMouse: true
                        wrapMode: Text.Wrap
                        textFormat: TextEdit.PlainText
                        color: run.row && run.row.recalled ? Theme.mutedText : Theme.text
                        font.italic: run.row ? run.row.recalled : false
                        font.pointSize: (run.row && run.row.recalled ? 14 : 14.5) * 0.75
                        selectionColor: Theme.primaryContainer
                        selectedTextColor: Theme.onPrimaryContainer
                        Layout.fillWidth: true
                        Layout.maximumWidth: bubble.maxWidth - 24
                    }
                }
                HoverHandler { id: bubbleHover }
                ToolTip.visible: bubbleHover.hovered
                ToolTip.delay: Theme.tooltipDelay
                ToolTip.timeout: Theme.tooltipTimeout
                ToolTip.text: run.row ? run.row.fullTime : ""
                TapHandler {
                    acceptedButtons: Qt.RightButton
                    onTapped: menu.popup()
                }
                TapHandler {
                    onLongPressed: menu.popup()
                }
            }
            RowLayout {
                visible: run.last
                spacing: 4
                Layout.alignment: run.out ? Qt.AlignRight : Qt.AlignLeft
                Label { text: run.row ? run.row.clock : ""; color: Theme.mutedText; font.pointSize: 11.5 * 0.75 }
                Icon {
                    visible: run.row && run.row.showState
                    name: run.row ? run.row.stateIcon : ""
                    size: 13
                    color: run.row && run.row.stateAccent ? Theme.accent : Theme.mutedText
                }
                Label {
                    objectName: "deliveryState"
                    visible: run.row && run.row.showState
                    text: run.row ? run.row.stateLabel : ""
                    color: run.row && run.row.stateAccent ? Theme.accent : Theme.mutedText
                    font.pointSize: 11.5 * 0.75
                    HoverHandler { id: stateHover }
                    ToolTip.visible: stateHover.hovered
                    ToolTip.delay: Theme.tooltipDelay
                    ToolTip.timeout: Theme.tooltipTimeout
                    ToolTip.text: run.row ? run.row.stateTip : ""
                }
                TextButton {
                    visible: run.row && run.row.showState && run.row.failed
                    text: "Gửi lại"
                    implicitHeight: 24
                    font.pointSize: 11.5 * 0.75
                    font.weight: Font.DemiBold
                    onClicked: Conversation.retry(run.row.itemId)
                }
            }
        }
        Item { Layout.preferredWidth: run.sideMargin }
    }

    RowMenu {
        id: menu
        owner: run
        AppMenu {
            id: rowMenu
            // The row comes through the menu, not by its id: the checker sees no ids across a component.
            readonly property MessageRun run: owner as MessageRun
            onOpened: rowMenu.run.menuShown(true)
            onClosed: rowMenu.run.menuShown(false)
            AppMenuItem {
                text: "Sao chép"
                visible: rowMenu.run.row && !rowMenu.run.row.recalled && rowMenu.run.row.text !== ""
                height: visible ? implicitHeight : 0
                onTriggered: App.copyText(rowMenu.run.row.text)
            }
            AppMenuItem {
                text: "Thu hồi với mọi người"
                visible: rowMenu.run.row && rowMenu.run.row.canRecall
                height: visible ? implicitHeight : 0
                onTriggered: Conversation.recall(rowMenu.run.row.itemId)
            }
            AppMenuItem {
                objectName: "deleteHere"
                text: "Xóa ở máy này"
                onTriggered: {
                    Conversation.deleteLocally(rowMenu.run.row.itemId)
                    const notice = ApplicationWindow.window ? ApplicationWindow.window.toast : null
                    if (notice) notice.show("Đã xóa tin nhắn ở máy này", 6000, "Hoàn tác", () => Conversation.undoDelete())
                }
            }
        }
    }
}
