import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// One conversation: header, the stranger warning, the messages and the composer.
Item {
    id: chat
    property bool standalone: false
    readonly property var appWindow: ApplicationWindow.window
    // The chip and the header's buttons take about 440 px beside the status.
    readonly property bool roomForChip: width >= 560 && statusLine.advanceWidth <= 2 * (width - 440)
    TextMetrics { id: statusLine; font: statusLabel.font; text: Conversation.headerStatus }
    signal back()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header
        RowLayout {
            // Tighter in a narrow window, where five buttons share the row with the name.
            spacing: chat.width < 560 ? 2 : 12
            Layout.fillWidth: true
            // Taller rather than cutting the status short in a narrow chat area.
            Layout.preferredHeight: Math.max(64, headerText.implicitHeight + 16)
            Layout.leftMargin: chat.standalone ? 4 : 16
            Layout.rightMargin: 12
            IconButton { visible: chat.standalone; iconName: "arrow_back"; tip: "Quay lại"; onClicked: chat.back() }
            PeerAvatar {
                peerId: Conversation.openId
                name: Conversation.headerTitle
                group: Conversation.openIsGroup
                showPresence: !Conversation.openIsGroup
                online: Conversation.headerOnline
                // The buttons may sit close together, the name never on the presence dot.
                Layout.rightMargin: chat.width < 560 ? 8 : 0
            }
            ColumnLayout {
                id: headerText
                spacing: 2
                Layout.fillWidth: true
                Label {
                    objectName: "chatTitle"
                    text: Conversation.headerTitle
                    // A name takes a second line before it is cut.
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: Theme.onSurface
                    Layout.fillWidth: true
                }
                Label {
                    id: statusLabel
                    objectName: "chatStatus"
                    text: Conversation.headerStatus
                    wrapMode: Text.Wrap
                    font.pointSize: 12.5 * 0.75
                    color: Theme.mutedText
                    Layout.fillWidth: true
                }
            }
            IconButton {
                objectName: "audioCallButton"
                visible: !Conversation.openIsGroup && App.calls !== null
                enabled: Conversation.openCanContact && App.calls !== null && !App.calls.inCall && !App.calls.starting
                iconName: "call"
                tip: "Gọi thoại"
                onClicked: App.calls.startCall(Conversation.openId, false)
            }
            IconButton {
                objectName: "videoCallButton"
                visible: !Conversation.openIsGroup && App.calls !== null
                enabled: Conversation.openCanContact && App.calls !== null && !App.calls.inCall && !App.calls.starting
                iconName: "videocam"
                tip: "Gọi video"
                onClicked: App.calls.startCall(Conversation.openId, true)
            }
            IconButton {
                objectName: "mediaButton"
                iconName: "perm_media"
                tip: "Kho ảnh và file"
                onClicked: {
                    mediaLibrary.conversationName = Conversation.headerTitle !== "" ? Conversation.headerTitle
                                                    : Conversation.openIsGroup ? "Nhóm" : "Cuộc trò chuyện"
                    mediaLibrary.open()
                }
            }
            // The fingerprint chip, or an icon opening it when the chat area is too narrow to
            // leave the status two lines' room beside the chip.
            Rectangle {
                objectName: "fingerprintChip"
                visible: !Conversation.openIsGroup && chat.roomForChip
                implicitHeight: 32
                implicitWidth: chip.implicitWidth + 24
                // Never squeezed: the title gives way instead.
                Layout.minimumWidth: implicitWidth
                radius: 8
                color: "transparent"
                border.color: Theme.outlineVariant
                RowLayout {
                    id: chip
                    anchors.centerIn: parent
                    spacing: 6
                    Icon { name: "verified_user"; size: 16; color: Theme.primary }
                    Label { text: Conversation.headerFingerprint; font.family: "monospace"; font.pixelSize: 12; color: Theme.onSurfaceVariant }
                }
                HoverHandler { id: chipHover }
                ToolTip.visible: chipHover.hovered
                ToolTip.delay: Theme.tooltipDelay
                ToolTip.timeout: Theme.tooltipTimeout
                ToolTip.text: "Mã định danh. So khớp với mã hiển thị trên máy bên kia để chắc chắn đúng người."
            }
            IconButton {
                visible: !Conversation.openIsGroup && !chat.roomForChip
                iconName: "verified_user"
                tip: "Mã định danh"
                onClicked: fingerprintDialog.open()
            }
            IconButton {
                objectName: "membersButton"
                visible: Conversation.openIsGroup
                iconName: "people"
                tip: "Thành viên"
                onClicked: chat.groupAction("members")
            }
            IconButton {
                id: groupMenuButton
                objectName: "groupMenuButton"
                visible: Conversation.openIsGroup && Composer.canSend && !Conversation.openIsRequest
                iconName: "more_vert"
                tip: "Tùy chọn nhóm"
                onClicked: groupMenu.popup(groupMenuButton, 0, groupMenuButton.height)
                AppMenu {
                    id: groupMenu
                    AppMenuItem { text: "Đổi tên nhóm"; onTriggered: chat.groupAction("rename") }
                    AppMenuItem { text: "Rời nhóm"; onTriggered: chat.groupAction("leave") }
                }
            }
        }

        // A stranger: check the fingerprint before talking business.
        Rectangle {
            visible: Conversation.stranger
            color: Theme.tertiaryContainer
            radius: 12
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            implicitHeight: strangerRow.implicitHeight + 24
            GridLayout {
                id: strangerRow
                anchors.fill: parent
                anchors.margins: 12
                columns: chat.width >= 520 ? 3 : 1
                columnSpacing: 12
                Icon { visible: chat.width >= 520; name: "help_outline"; color: Theme.onTertiaryContainer }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        text: "Người lạ · " + Conversation.headerFingerprint
                        font.weight: Font.DemiBold
                        color: Theme.onTertiaryContainer
                    }
                    Label {
                        text: "Người này chưa có trong danh bạ của bạn. Hãy đối chiếu mã trên với mã họ đọc cho bạn trước khi trao đổi việc."
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: Theme.onTertiaryContainer
                        Layout.fillWidth: true
                    }
                }
                TextButton {
                    text: "Chặn"
                    tint: Theme.error
                    Layout.alignment: Qt.AlignRight
                    onClicked: chat.appWindow.dialogs.confirm("Chặn người này",
                        "\"" + Conversation.headerTitle + "\" sẽ không nhắn tin hay gọi cho bạn được nữa. Bạn bỏ chặn lại được bất cứ lúc nào trong Cài đặt, mục Riêng tư.",
                        "Chặn", yes => { if (yes) Home.block(Conversation.openId) })
                }
            }
        }

        // A stranger's group, waiting: who put the user in it, and the way in or out.
        Rectangle {
            objectName: "requestBanner"
            visible: Conversation.openIsRequest
            color: Theme.tertiaryContainer
            radius: 12
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            implicitHeight: requestColumn.implicitHeight + 24
            ColumnLayout {
                id: requestColumn
                anchors.fill: parent
                anchors.margins: 12
                spacing: 6
                RowLayout {
                    spacing: 12
                    Icon { visible: chat.width >= 520; name: "group_add"; color: Theme.onTertiaryContainer; Layout.alignment: Qt.AlignTop }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            text: "Lời mời vào nhóm từ người lạ"
                            font.weight: Font.DemiBold
                            color: Theme.onTertiaryContainer
                        }
                        Label {
                            objectName: "requestText"
                            text: Conversation.requestText
                            wrapMode: Text.Wrap
                            font.pixelSize: 13
                            color: Theme.onTertiaryContainer
                            Layout.fillWidth: true
                        }
                    }
                }
                RowLayout {
                    spacing: 4
                    Layout.alignment: Qt.AlignRight
                    TextButton {
                        objectName: "blockRequester"
                        text: "Chặn"
                        tint: Theme.error
                        onClicked: chat.appWindow.dialogs.confirm("Chặn người này",
                            "Người đã mời bạn vào nhóm \"" + Conversation.headerTitle + "\" sẽ không nhắn tin, gọi hay mời bạn vào nhóm được nữa. Bạn bỏ chặn lại được bất cứ lúc nào trong Cài đặt, mục Riêng tư.",
                            "Chặn", yes => { if (yes) Conversation.blockRequester() })
                    }
                    TextButton {
                        objectName: "declineRequest"
                        text: "Xóa"
                        tint: Theme.onTertiaryContainer
                        onClicked: chat.appWindow.dialogs.confirm("Xóa lời mời",
                            "Nhóm \"" + Conversation.headerTitle + "\" và các tin trong đó sẽ bị xóa khỏi máy này. Nhóm này có được gửi lại cũng không hiện nữa.",
                            "Xóa", yes => { if (yes) Conversation.declineRequest() })
                    }
                    FilledButton {
                        objectName: "acceptRequest"
                        text: "Tham gia"
                        onClicked: if (!Conversation.acceptRequest()) App.toast("Không tham gia được nhóm: bạn đã có 500 nhóm.")
                    }
                }
            }
        }

        Rectangle { height: 1; color: Theme.outlineVariant; Layout.fillWidth: true }

        MessageList {
            id: messageList
            isGroup: Conversation.openIsGroup
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        Rectangle { height: 1; color: Theme.outlineVariant; Layout.fillWidth: true }

        Label {
            objectName: "formerMemberNotice"
            visible: Conversation.openIsGroup && !Composer.canSend
            text: "Bạn đã rời hoặc bị mời ra khỏi nhóm nên không thể gửi tin."
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.mutedText
            Layout.fillWidth: true
            Layout.margins: 16
        }

        // Composer
        RowLayout {
            visible: Composer.canSend
            spacing: 8
            Layout.fillWidth: true
            Layout.margins: 10
            IconButton {
                id: attachButton
                objectName: "attachButton"
                iconName: "attach_file"
                tip: "Gửi file"
                onClicked: chat.attach()
            }
            ScrollView {
                id: composerScroll
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(composer.implicitHeight, 6 * 22 + 20)
                TextArea {
                    id: composer
                    objectName: "composer"
                    Accessible.name: hint.text
                    // The style's hint stays on one line and is cut off in a narrow window; this one wraps.
                    implicitHeight: Math.max(contentHeight, hint.visible ? hint.implicitHeight : 0) + topPadding + bottomPadding
                    wrapMode: TextEdit.Wrap
                    Text {
                        id: hint
                        objectName: "composerHint"
                        x: composer.leftPadding
                        y: composer.topPadding
                        width: composer.width - composer.leftPadding - composer.rightPadding
                        text: Conversation.openIsRequest ? "Nhắn vào nhóm để tham gia · Enter để gửi"
                            : Conversation.openIsGroup ? "Nhắn cho cả nhóm · Enter để gửi · kéo thả file vào đây"
                                               : "Nhập tin nhắn · Enter để gửi · kéo thả file vào đây"
                        wrapMode: Text.Wrap
                        font: composer.font
                        color: composer.placeholderTextColor
                        visible: composer.length === 0 && composer.preeditText === ""
                    }
                    focus: true
                    selectByMouse: true
                    font.pointSize: 14.5 * 0.75
                    background: Rectangle { radius: 20; color: Theme.surfaceContainerHigh }
                    leftPadding: 16
                    rightPadding: 16
                    topPadding: 10
                    bottomPadding: 10
                    // Tab goes on to the next control: a message has no use for tab characters,
                    // and a keyboard user must not be caught in the field.
                    KeyNavigation.priority: KeyNavigation.BeforeItem
                    KeyNavigation.tab: sendButton
                    KeyNavigation.backtab: attachButton
                    Keys.onPressed: (event) => {
                        // Only the main Enter, pressed once, without Shift; Shift+Enter breaks the line.
                        if (event.key === Qt.Key_Return && !event.isAutoRepeat && !(event.modifiers & Qt.ShiftModifier)
                                && !(event.modifiers & Qt.KeypadModifier)) {
                            event.accepted = true
                            chat.send()
                        } else if (event.key === Qt.Key_Return && event.isAutoRepeat && !(event.modifiers & Qt.ShiftModifier)) {
                            event.accepted = true // a held Enter sends nothing more
                        }
                    }
                }
            }
            Label {
                visible: composer.length > 7500
                text: composer.length + "/" + Composer.maxText
                color: composer.length > Composer.maxText ? Theme.danger : Theme.mutedText
                font.pointSize: 11.5 * 0.75
            }
            RoundButton {
                id: sendButton
                objectName: "sendButton"
                Accessible.name: "Gửi"
                implicitWidth: 44
                implicitHeight: 44
                contentItem: Icon { name: "send"; color: Theme.onPrimary }
                background: Rectangle { radius: 22; color: Theme.primary }
                ToolTip.visible: hovered
                ToolTip.delay: Theme.tooltipDelay
                ToolTip.timeout: Theme.tooltipTimeout
                ToolTip.text: "Gửi"
                onClicked: chat.send()
            }
        }
    }

    FingerprintDialog { id: fingerprintDialog; fingerprint: Conversation.headerFingerprint }
    MediaLibrary { id: mediaLibrary }

    // Files dragged from the desktop: the whole view takes them while the user can send.
    DropArea {
        id: drop
        anchors.fill: parent
        enabled: Composer.canSend
        property bool dragging: false
        onEntered: (drag) => {
            if (!drag.hasUrls) { drag.accepted = false; return }
            drag.accept(Qt.CopyAction)
            dragging = true
        }
        onExited: dragging = false
        onDropped: (event) => {
            dragging = false
            if (!event.hasUrls) return
            event.accept(Qt.CopyAction)
            chat.sendFiles(event.urls)
        }
    }
    Rectangle {
        objectName: "dropOverlay"
        visible: drop.dragging
        anchors.fill: parent
        anchors.margins: 12
        radius: 16
        color: Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g, Theme.primaryContainer.b, 0.85)
        border.width: 2
        border.color: Theme.primary
        Label {
            anchors.centerIn: parent
            width: parent.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Thả file để gửi cho " + (Conversation.openIsGroup ? "cả nhóm " + Conversation.headerTitle : Conversation.headerTitle)
            color: Theme.onPrimaryContainer
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
    }

    function groupAction(action) {
        const conversation = Conversation.openId
        const name = Conversation.headerTitle
        if (action === "members") {
            chat.appWindow.dialogs.showMembers(conversation)
        } else if (action === "rename") {
            chat.appWindow.dialogs.promptText("Lưu", "Đổi tên nhóm", {initialText: name},
                text => { if (text !== null) Groups.renameGroup(conversation, text) })
        } else if (action === "leave") {
            chat.appWindow.dialogs.confirm("Rời nhóm", "Bạn sẽ không nhận được tin nhắn mới của \"" + name + "\".", "Rời nhóm",
                yes => { if (yes) Groups.leaveGroup(conversation) })
        }
    }
    function attach() {
        const paths = App.chooseOpenFiles("Chọn file để gửi")
        // Typing goes on in the composer, not into the button (Enter would open the chooser again).
        composer.forceActiveFocus()
        if (paths.length > 0) sendFiles(paths)
    }
    function sendFiles(paths) {
        const problem = Composer.sendFiles(paths)
        if (problem !== "") App.toast(problem)
        else messageList.showNewest()
    }

    function send() {
        const text = composer.text
        if (text.trim() === "") return
        const problem = Composer.sendText(text)
        if (problem !== "") {
            App.toast(problem)
            return
        }
        composer.text = ""
        composer.forceActiveFocus()
        messageList.showNewest()
    }
    Component.onCompleted: composer.forceActiveFocus()
}
