import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "../chat"
import "../controls"
import "../dialogs"

// The sidebar with the conversations beside the open chat; below 720 wide, one at a time.
Item {
    id: home
    objectName: "homePage"
    readonly property bool wide: width >= 720
    property bool contactsTab: false
    readonly property var dialogs: ApplicationWindow.window ? ApplicationWindow.window.dialogs : null

    function openConversation(id) {
        node.open(id)
        if (!wide) narrowStack.currentIndex = 1
    }
    function toast(text) { app.toast(text) }

    function profileMenu() { profileDialog.open() }
    function rename() {
        dialogs.promptText("Lưu", "Tên hiển thị", {initialText: node.ownName, hint: "Ví dụ: Nguyễn Văn A - Phòng KT"},
                           name => {
                               if (name === null) return
                               const problem = node.rename(name)
                               if (problem !== "") {
                                   dialogs.showProblem("Chưa lưu được tên mới, tên cũ vẫn được giữ. Hãy kiểm tra ổ đĩa còn chỗ trống rồi thử lại.",
                                                       "Không đổi được tên", problem)
                                   return
                               }
                               // Renamed from the welcome: done once the name is the user's own.
                               if (welcome.accepted && !node.namedAfterMachine) node.setOnboarded()
                           })
    }
    function addPerson() {
        home.dialogs.addPerson(id => {
            home.toast("Đã thêm " + node.conversationTitle(id) + " vào danh bạ")
            home.openConversation(id)
        })
    }
    function createGroup() {
        home.dialogs.createGroup((name, ids) => home.openConversation(node.createGroup(name, ids)))
    }
    function connectManually() { askAddress("") }
    // `typed`: what the user entered last time, given back after a mistyped address.
    function askAddress(typed) {
        dialogs.promptText("Kết nối", "Kết nối theo địa chỉ IP",
            {message: "Dùng khi mạng chặn tự dò tìm. Nhập địa chỉ hiển thị trên máy bên kia.", hint: "192.168.1.20:52000",
             initialText: typed || ""},
            address => {
                if (address === null) return
                // Shown for as long as the attempt runs (the node gives up on its own), then gone.
                const notice = ApplicationWindow.window ? ApplicationWindow.window.toast : null
                const progress = "Đang kết nối tới " + address.trim() + "…"
                if (notice) notice.show(progress, 60000)
                node.connectTo(address, (result, peerId, name, target, details) => {
                    if (notice && notice.visible && notice.text === progress) notice.close()
                    if (result === "invalid") {
                        dialogs.showProblem("Địa chỉ cần gồm cả số cổng, viết liền sau dấu hai chấm, ví dụ 192.168.1.20:52000.\n\nLấy địa chỉ trên máy bên kia: mở Palvero ở máy đó, bấm nút ⋮ ở đầu cột bên trái (cạnh tên của mình), chọn \"Chép địa chỉ máy này\", rồi gửi đoạn vừa chép cho bạn.",
                                            "Địa chỉ chưa đúng").understood.connect(() => home.askAddress(address))
                    } else if (result === "self") {
                        dialogs.showProblem("Địa chỉ " + target + " là của chính máy này. Hãy nhập địa chỉ hiển thị trên máy của người bên kia.",
                                            "Đây là máy của bạn").understood.connect(() => home.askAddress(address))
                    } else if (result === "failed") {
                        dialogs.showProblem("Palvero không gọi được tới " + target + ".\n\nHãy kiểm tra lần lượt:\n1. Máy bên kia đã mở Palvero chưa.\n2. Địa chỉ và cổng có đúng như máy bên kia hiển thị không (nút ⋮ ở đầu cột bên trái → \"Chép địa chỉ máy này\").\n3. Hai máy có cùng một mạng không (cùng Wi-Fi, hoặc cùng dây mạng cơ quan).\n4. Tường lửa ở máy bên kia có đang chặn Palvero không.",
                                            "Không kết nối được máy đó", details)
                    } else {
                        home.toast("Đã kết nối với " + name)
                        home.openConversation(peerId)
                    }
                })
            })
    }
    // The menu that asked is drawn away first: the system's dialog can take seconds to come up.
    // The quiet update check, once, a little after the page starts; gone with the page.
    Timer {
        objectName: "quietUpdateCheck"
        interval: 20000
        onTriggered: updates.check(true)
        Component.onCompleted: if (updates && node.autoCheckUpdates && node.updateUrl.trim() !== "") start()
    }
    Timer {
        id: exportLater
        property string conversationId
        interval: 30
        onTriggered: home.exportNow(conversationId)
    }
    function explainBridgeFailure() {
        home.dialogs.showProblem(node.bridgeAdvice() + "\n\nKhi ngồi trong cơ quan bạn không cần máy trung chuyển: các máy cùng mạng vẫn nối thẳng với nhau. Mở Cài đặt để kiểm tra địa chỉ, cổng và mã đơn vị.",
                                 "Kết nối từ xa", node.bridgeError)
    }
    function exportConversation(id) {
        exportLater.conversationId = id
        exportLater.restart()
    }
    function exportNow(id) {
        const path = app.chooseSaveFile("Xuất lịch sử ra file", node.downloadsFolder() + "/" + node.exportName(node.conversationTitle(id)))
        if (path === "") return
        node.exportConversation(id, path, (written, problem) => {
            if (problem !== "") dialogs.showProblem("Chưa ghi được file lịch sử.", "Không xuất được", problem)
            else home.toast("Đã xuất " + written)
        })
    }
    function pickAvatar() {
        const path = app.chooseOpenFile("Chọn ảnh đại diện")
        if (path === "") return
        const problem = node.setAvatarFromFile(path)
        if (problem !== "") home.toast(problem)
    }

    Connections {
        target: app
        function onOpenRequested(id) {
            // Behind the curtain nothing opens: it waits for the unlock.
            if (lockGate && lockGate.locked) {
                home.pendingOpen = id
                return
            }
            // A dialog left open would hide the conversation the user asked for.
            if (!home.wide && home.dialogs) home.dialogs.closeAll()
            home.openConversation(id)
        }
    }
    Connections {
        target: node
        function onNotice(text) { home.toast(text) }
    }
    property string pendingOpen
    Connections {
        target: lockGate
        function onUnlocked() {
            if (home.pendingOpen === "") return
            const id = home.pendingOpen
            home.pendingOpen = ""
            if (!home.wide && home.dialogs) home.dialogs.closeAll()
            home.openConversation(id)
        }
    }
    Shortcut { sequence: "Ctrl+Q"; onActivated: app.requestQuit() }
    Shortcut { sequence: "Ctrl+G"; onActivated: home.createGroup() }
    Shortcut { sequence: "Ctrl+,"; onActivated: home.dialogs.showSettings() }
    Shortcut {
        sequence: "Ctrl+F"
        onActivated: {
            // On the narrow chat page the field is not on screen: back to the list first.
            if (!home.wide && narrowStack.currentIndex === 1) {
                narrowStack.currentIndex = 0
                node.close()
            }
            const s = home.findSearch()
            if (s) s.forceActiveFocus()
        }
    }
    // Esc anywhere in the page clears the search (keys nobody took come up to here).
    Keys.onEscapePressed: (event) => {
        event.accepted = node.searchText !== ""
        if (event.accepted) node.searchText = ""
    }
    // Going narrow with a conversation open keeps it on screen: only what shows counts as seen.
    onWideChanged: if (!wide) narrowStack.currentIndex = node.openId !== "" ? 1 : 0
    function findSearch() { return wide ? wideSidebar.item && wideSidebar.item.search : narrowSidebar.item && narrowSidebar.item.search }

    AppDialog {
        id: profileDialog
        objectName: "profileDialog"
        title: node.ownName
        width: 320
        contentItem: ColumnLayout {
            spacing: 0
            ItemDelegate {
                id: renameRow
                text: "Đổi tên hiển thị"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                background: RowHighlight { control: renameRow }
                contentItem: RowLayout { spacing: 12; Icon { name: "badge"; Layout.preferredWidth: 24 } Label { text: "Đổi tên hiển thị"; color: theme.onSurface; Layout.fillWidth: true } }
                onClicked: { profileDialog.close(); home.rename() }
            }
            ItemDelegate {
                id: pictureRow
                text: node.ownAvatar !== "" ? "Đổi ảnh đại diện" : "Chọn ảnh đại diện"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                background: RowHighlight { control: pictureRow }
                contentItem: RowLayout {
                    spacing: 12
                    Icon { name: "photo_camera"; Layout.preferredWidth: 24 }
                    Label { text: node.ownAvatar !== "" ? "Đổi ảnh đại diện" : "Chọn ảnh đại diện"; color: theme.onSurface; Layout.fillWidth: true }
                }
                onClicked: { profileDialog.close(); home.pickAvatar() }
            }
            ItemDelegate {
                id: noPictureRow
                visible: node.ownAvatar !== ""
                text: "Bỏ ảnh đại diện"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                background: RowHighlight { control: noPictureRow }
                contentItem: RowLayout { spacing: 12; Icon { name: "no_photography"; Layout.preferredWidth: 24 } Label { text: "Bỏ ảnh đại diện"; color: theme.onSurface; Layout.fillWidth: true } }
                onClicked: { profileDialog.close(); node.removeAvatar() }
            }
        }
    }

    Component {
        id: sidebar
        ColumnLayout {
            property alias search: searchField
            spacing: 8
            // Profile row
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 4
                Layout.topMargin: 10
                PeerAvatar {
                    peerId: node.ownId; name: node.ownName; showPresence: true; online: true
                    HoverHandler { id: avatarHover }
                    ToolTip.visible: avatarHover.hovered
                    ToolTip.delay: theme.tooltipDelay
                    ToolTip.timeout: theme.tooltipTimeout
                    ToolTip.text: "Đổi tên và ảnh đại diện"
                    TapHandler { onTapped: home.profileMenu() }
                }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label { objectName: "ownName"; text: node.ownName; font.weight: Font.DemiBold; elide: Text.ElideRight; color: theme.onSurface; Layout.fillWidth: true }
                    RowLayout {
                        spacing: 4
                        Label {
                            text: "Mã: " + node.fingerprint
                            font.pixelSize: 11
                            color: theme.mutedText
                            TapHandler { onTapped: home.profileMenu() }
                        }
                        // The internet bridge, when one is configured.
                        Icon {
                            objectName: "bridgeIcon"
                            visible: node.bridgeConfigured
                            name: node.bridgeState === "online" ? "cloud_done" : "cloud_off"
                            size: 14
                            color: node.bridgeState === "online" ? theme.primary : theme.mutedText
                            readonly property string tip: node.bridgeState === "online"
                                ? "Kết nối từ xa đang bật (" + node.bridgeWhere + ")"
                                : node.bridgeState === "connecting" ? "Đang kết nối máy trung chuyển"
                                : node.bridgeState === "failed"
                                    ? "Chưa kết nối được máy trung chuyển. Trong cơ quan bạn vẫn nhắn tin bình thường. Bấm để xem cần làm gì."
                                    : "Kết nối từ xa đang tắt"
                            HoverHandler { id: bridgeHover; cursorShape: node.bridgeState === "failed" ? Qt.PointingHandCursor : Qt.ArrowCursor }
                            // Its own tip: the failure text is long and must wrap inside the window.
                            ToolTip {
                                visible: bridgeHover.hovered
                                delay: theme.tooltipDelay
                                text: parent.tip
                                width: Math.min(implicitWidth, 300)
                            }
                            TapHandler {
                                enabled: node.bridgeState === "failed"
                                onTapped: home.explainBridgeFailure()
                            }
                        }
                    }
                }
                IconButton {
                    objectName: "createGroupButton"
                    iconName: "group_add"
                    tip: "Tạo nhóm"
                    onClicked: home.createGroup()
                }
                IconButton {
                    id: mainMenuButton
                    objectName: "mainMenuButton"
                    iconName: "more_vert"
                    tip: "Tùy chọn"
                    // Below its button, also when Enter opened it (the pointer may be anywhere).
                    onClicked: mainMenu.popup(mainMenuButton, 0, mainMenuButton.height)
                    AppMenu {
                        id: mainMenu
                        AppMenuItem { text: "Tên và ảnh đại diện…"; onTriggered: home.profileMenu() }
                        AppMenuItem { text: "Thêm người…"; onTriggered: home.addPerson() }
                        AppMenuItem { text: "Mã QR của tôi…"; onTriggered: home.dialogs.showMyQrCode() }
                        AppMenuItem { text: "Tạo nhóm…"; onTriggered: home.createGroup() }
                        AppMenuItem { text: "Kết nối theo IP…"; onTriggered: home.connectManually() }
                        AppMenuItem { text: "Cài đặt…"; onTriggered: home.dialogs.showSettings() }
                        // Stepping away from the desk: the curtain at once, not after the idle time.
                        AppMenuItem {
                            objectName: "lockNowItem"
                            visible: node.lockEnabled && lockGate !== null
                            height: visible ? implicitHeight : 0
                            text: "Khóa ngay"
                            onTriggered: lockGate.lock()
                        }
                        AppMenuItem { text: "Làm mới kết nối mạng"; onTriggered: { node.refreshNetwork(); home.toast("Đã làm mới kết nối mạng") } }
                        AppMenuItem { text: "Chẩn đoán…"; onTriggered: home.dialogs.showDiagnostics() }
                        AppMenuItem { text: "Chép địa chỉ máy này"; onTriggered: { app.copyText(node.addressesText()); home.toast("Đã chép địa chỉ của máy này") } }
                        AppMenuItem { text: "Mở thư mục nhận file"; onTriggered: app.openPath(node.downloadsFolder()) }
                        // Without a tray this is the only way out from inside the program.
                        AppMenuItem { objectName: "quitItem"; text: "Thoát Palvero"; onTriggered: app.requestQuit() }
                    }
                }
            }
            TextField {
                id: searchField
                objectName: "search"
                Accessible.name: placeholderText
                placeholderText: "Tìm người, nhóm hoặc tin nhắn"
                text: node.searchText
                onTextChanged: if (node.searchText !== text) node.searchText = text
                Keys.onEscapePressed: text = ""
                // The clear button's room only while it shows: the hint needs the whole width.
                leftPadding: 40
                rightPadding: text !== "" ? 40 : 12
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Icon { name: "search"; anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter }
                IconButton {
                    visible: searchField.text !== ""
                    iconName: "close"
                    tip: "Xóa tìm kiếm"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: searchField.text = ""
                }
            }
            Banner {
                visible: node.storageError !== ""
                iconName: "warning"
                text: node.storageError
                fill: theme.errorContainer
                ink: theme.onErrorContainer
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
            }
            Banner {
                objectName: "nameBanner"
                visible: node.namedAfterMachine
                iconName: "badge"
                text: "Đồng nghiệp đang thấy bạn là \"" + node.ownName + "\". Bấm để đặt tên thật."
                fill: theme.secondaryContainer
                ink: theme.onSecondaryContainer
                clickable: true
                onClicked: home.profileMenu()
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
            }
            Banner {
                objectName: "versionBanner"
                visible: node.newerVersionAround !== ""
                iconName: "upgrade"
                text: "Máy khác đang chạy bản " + node.newerVersionAround + ". Bạn đang dùng " + node.appVersion + "."
                fill: theme.tertiaryContainer
                ink: theme.onTertiaryContainer
                clickable: true
                onClicked: if (updates) updates.check(false)
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
            }
            // Conversations / contacts
            Item {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                implicitHeight: 36
                Row {
                    anchors.fill: parent
                    Repeater {
                        model: [{label: "Trò chuyện", icon: "chat", contacts: false}, {label: "Danh bạ", icon: "contacts", contacts: true}]
                        delegate: AbstractButton {
                            id: seg
                            required property var modelData
                            readonly property bool selected: home.contactsTab === modelData.contacts
                            objectName: modelData.contacts ? "contactsTab" : "conversationsTab"
                            text: modelData.label
                            Accessible.role: Accessible.PageTab
                            Accessible.selectable: true
                            Accessible.selected: selected
                            width: parent.width / 2
                            height: 36
                            onClicked: home.contactsTab = modelData.contacts
                            background: Rectangle {
                                radius: 18
                                color: seg.selected ? theme.secondaryContainer : "transparent"
                                border.color: theme.outline
                                border.width: 1
                            }
                            contentItem: Item {
                                RowLayout {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Icon { name: seg.modelData.icon; size: 18; color: seg.selected ? theme.onSecondaryContainer : theme.onSurfaceVariant }
                                    Label { text: seg.modelData.label; font.weight: Font.Medium; color: seg.selected ? theme.onSecondaryContainer : theme.onSurface }
                                }
                            }
                        }
                    }
                }
            }
            ConversationList {
                visible: !home.contactsTab
                wide: home.wide
                onOpenRequested: (id) => home.openConversation(id)
                onExportRequested: (id) => home.exportConversation(id)
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
            ContactsPane {
                visible: home.contactsTab
                onOpenRequested: (id) => home.openConversation(id)
                onConnectRequested: home.connectManually()
                onAddRequested: home.addPerson()
                onMyCodeRequested: home.dialogs.showMyQrCode()
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
        }
    }

    // Wide: side by side.
    RowLayout {
        visible: home.wide
        anchors.fill: parent
        spacing: 0
        Rectangle {
            color: theme.surfaceContainerLow
            Layout.preferredWidth: 320
            Layout.fillHeight: true
            Loader { id: wideSidebar; anchors.fill: parent; active: home.wide; sourceComponent: sidebar }
        }
        Rectangle { width: 1; color: theme.outlineVariant; Layout.fillHeight: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            // One view per conversation: switching builds a fresh one (an empty composer), so a
            // draft never follows the user into another conversation.
            Loader {
                anchors.fill: parent
                readonly property string conversation: home.wide ? node.openId : ""
                // Emptied for a moment on every switch, so the old view goes before the new one comes.
                property string shown: conversation
                onConversationChanged: { shown = ""; shown = conversation }
                active: shown !== ""
                sourceComponent: Component { ChatView {} }
            }
            // Nothing open: what this is, and this machine's addresses.
            ColumnLayout {
                visible: node.openId === ""
                anchors.centerIn: parent
                width: Math.min(460, parent.width - 48)
                spacing: 10
                Icon { name: "lan"; size: 64; color: theme.primary; Layout.alignment: Qt.AlignHCenter }
                Label { text: "Palvero"; font.pixelSize: 22; font.weight: Font.DemiBold; color: theme.onSurface; Layout.alignment: Qt.AlignHCenter }
                Label {
                    text: "Nhắn tin, chat nhóm và gửi file trong mạng nội bộ, không cần Internet, không qua máy chủ."
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: theme.mutedText
                    Layout.fillWidth: true
                }
                TextEdit {
                    visible: node.localAddresses.length > 0
                    text: "Địa chỉ máy này: " + node.localAddresses.map(a => a + ":" + node.listenPort).join("  ·  ")
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: theme.mutedText
                    font.pixelSize: 13
                    Layout.fillWidth: true
                }
            }
        }
    }

    // Narrow: the list, then the chat as its own page.
    StackLayout {
        id: narrowStack
        visible: !home.wide
        anchors.fill: parent
        currentIndex: 0
        Loader { id: narrowSidebar; active: !home.wide; sourceComponent: sidebar }
        Loader {
            readonly property string conversation: !home.wide && narrowStack.currentIndex === 1 ? node.openId : ""
            property string shown: conversation
            onConversationChanged: { shown = ""; shown = conversation }
            active: shown !== ""
            sourceComponent: Component {
                ChatView {
                    standalone: true
                    onBack: { narrowStack.currentIndex = 0; node.close() }
                }
            }
        }
    }

    // Once, after the first frame, until the user has set a name of their own.
    AppDialog {
        id: welcome
        objectName: "welcomeDialog"
        title: "Chào mừng đến Palvero"
        closePolicy: Popup.NoAutoClose
        width: Math.min(460, home.width - 48)
        property bool accepted: false
        contentItem: ColumnLayout {
            spacing: 14
            Repeater {
                model: [
                    {icon: "lan", title: "Không cần máy chủ", text: "Các máy trong cùng mạng cơ quan tự tìm thấy nhau và nói chuyện thẳng với nhau."},
                    {icon: "lock", title: "Tin nhắn được mã hóa", text: "Mỗi máy có một mã định danh riêng. So mã với người kia để chắc chắn đúng người."},
                    {icon: "badge", title: "Đặt tên cho dễ nhận ra", text: "Đồng nghiệp sẽ thấy tên và ảnh đại diện của bạn."}]
                delegate: RowLayout {
                    required property var modelData
                    spacing: 14
                    Icon { name: modelData.icon; color: theme.primary; size: 24; Layout.alignment: Qt.AlignTop }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label { text: modelData.title; font.weight: Font.DemiBold; color: theme.onSurface }
                        Label { text: modelData.text; wrapMode: Text.Wrap; color: theme.onSurfaceVariant; Layout.fillWidth: true }
                    }
                }
            }
        }
        footer: DialogButtons {
            TextButton { text: "Để sau"; onClicked: welcome.close() }
            FilledButton { text: "Đặt tên và ảnh"; onClicked: { welcome.accepted = true; welcome.close() } }
        }
        onClosed: {
            if (accepted) home.profileMenu()
            else if (!node.namedAfterMachine) node.setOnboarded()
        }
    }
    Connections {
        target: profileDialog
        function onClosed() { if (welcome.accepted && !node.namedAfterMachine) node.setOnboarded() }
    }
    // Not for someone who already chose a name of their own elsewhere (the menu, another start).
    Component.onCompleted: if (!node.onboarded && node.namedAfterMachine) Qt.callLater(() => welcome.open())
}
