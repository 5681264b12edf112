import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// One conversation's rows, newest at the bottom: day separators, notices and message runs.
Item {
    id: root
    property bool isGroup: false
    property var model: Conversation.messages

    // What the user sends is always shown: the list goes to the newest row now, and again when
    // the sent row arrives (the model may add it a moment later).
    function showNewest() {
        scrollDown.stop()
        followSent.restart()
        toEnd()
    }
    // Row 0 in place, then its bottom margin in sight as well.
    function toEnd() {
        view.positionViewAtBeginning()
        view.contentY = view.originY + view.contentHeight + view.bottomMargin - view.height
    }
    Timer { id: followSent; interval: 1000 }
    Connections {
        target: root.model
        function onRowsInserted() {
            if (followSent.running) root.toEnd()
            // The keyboard enters the list at the newest row, not where it left it before; a
            // message's own menu open over it is not leaving it.
            if (!view.activeFocus && !view.menuOpen) view.startAtFirst = true
        }
    }

    Rectangle { anchors.fill: parent; color: Theme.background }

    Label {
        anchors.centerIn: parent
        visible: root.model && root.model.itemCount === 0
        text: "Chưa có tin nhắn. Gửi lời chào để bắt đầu."
        color: Theme.mutedText
    }

    // Tab reaches it as one stop: the arrows walk the rows from the newest, a screen reader reads
    // each, and the menu key (or Shift+F10) opens a message's menu (copy, recall, delete).
    RowList {
        id: view
        objectName: "messageList"
        property bool menuOpen: false
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        topMargin: 16
        bottomMargin: 20
        verticalLayoutDirection: ListView.BottomToTop
        model: root.model
        clip: true
        reuseItems: true
        // In the margin beside the list, not over the own avatars at its right edge.
        ScrollBar.vertical: ScrollBar {
            parent: root
            anchors.top: view.top
            anchors.bottom: view.bottom
            anchors.left: view.right
            anchors.leftMargin: 4
        }
        // Distance from the newest message; the button below shows beyond 480.
        readonly property real awayDistance: originY + contentHeight + bottomMargin - height - contentY
        readonly property bool awayFromNewest: awayDistance > 480
        footer: Item {
            id: more
            // The list's model is root.model; ids outside the footer are out of its reach.
            readonly property var rows: ListView.view ? ListView.view.model : null
            width: ListView.view.width
            height: more.rows && more.rows.hidden > 0 ? 52 : 0
            visible: height > 0
            TextButton {
                anchors.centerIn: parent
                text: "Xem thêm tin cũ (" + (more.rows ? more.rows.hidden : 0) + " tin)"
                contentItem: RowLayout {
                    spacing: 6
                    Icon { name: "history"; size: 18; color: Theme.primary }
                    Label { text: "Xem thêm tin cũ (" + (more.rows ? more.rows.hidden : 0) + " tin)"; color: Theme.primary }
                }
                onClicked: more.rows.showMore()
            }
        }
        delegate: Column {
            id: rowItem
            required property var model
            required property int kind
            width: Math.min(760, ListView.view.width)
            x: (ListView.view.width - width) / 2
            Accessible.role: Accessible.ListItem
            Accessible.name: kind === MessageListModel.Message ? messageRun.readout : kind === MessageListModel.Day ? model.day : model.text
            function openMenu() { if (kind === MessageListModel.Message) messageRun.openMenu() }
            // The list's owner, for what every row shares: a delegate cannot reach its ids.
            readonly property MessageList owner: ListView.view ? ListView.view.parent as MessageList : null

            RowLayout {
                visible: rowItem.kind === MessageListModel.Day
                width: parent.width
                spacing: 10
                Rectangle { height: 1; color: Theme.rule; Layout.fillWidth: true; Layout.topMargin: 18; Layout.bottomMargin: 10 }
                Label {
                    text: rowItem.model.day
                    color: Theme.mutedText
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    Layout.topMargin: 18
                    Layout.bottomMargin: 10
                }
                Rectangle { height: 1; color: Theme.rule; Layout.fillWidth: true; Layout.topMargin: 18; Layout.bottomMargin: 10 }
            }
            Label {
                visible: rowItem.kind === MessageListModel.Notice
                width: parent.width
                text: rowItem.model.text
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.mutedText
                font.pointSize: 12.5 * 0.75
                lineHeight: 1.4
                topPadding: 8
                bottomPadding: 8
                ToolTip.visible: noticeHover.hovered
                ToolTip.delay: Theme.tooltipDelay
                ToolTip.timeout: Theme.tooltipTimeout
                ToolTip.text: rowItem.model.fullTime
                HoverHandler { id: noticeHover }
            }
            MessageRun {
                id: messageRun
                onMenuShown: (open) => rowItem.ListView.view.menuOpen = open
                visible: rowItem.kind === MessageListModel.Message
                width: parent.width
                row: rowItem.model
                isGroup: rowItem.owner ? rowItem.owner.isGroup : false
            }
        }
    }

    // "Về tin mới nhất": shown when scrolled well away from the newest message.
    RoundButton {
        id: toNewest
        objectName: "toNewest"
        Accessible.name: "Về tin mới nhất"
        visible: view.awayFromNewest
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 20
        anchors.bottomMargin: 16
        contentItem: Icon { name: "arrow_downward"; color: Theme.onPrimaryContainer }
        background: Rectangle { radius: 20; color: Theme.primaryContainer }
        ToolTip.visible: hovered
        ToolTip.delay: Theme.tooltipDelay
        ToolTip.timeout: Theme.tooltipTimeout
        ToolTip.text: "Về tin mới nhất"
        onClicked: {
            scrollDown.to = view.originY + view.contentHeight + view.bottomMargin - view.height
            scrollDown.restart()
        }
    }
    NumberAnimation {
        id: scrollDown
        target: view
        property: "contentY"
        duration: 250
        easing.type: Easing.OutCubic
        // The height of rows not yet built is an estimate, so the end moves while scrolling.
        onFinished: root.toEnd()
    }
}
