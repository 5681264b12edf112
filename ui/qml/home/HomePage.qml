import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// The sidebar with the conversations beside the open chat; below 720 wide, one at a time.
Item {
    id: home
    objectName: "homePage"
    readonly property bool wide: width >= 720
    property bool contactsTab: false
    readonly property Dialogs dialogs: {
        const w = ApplicationWindow.window as Main
        return w ? w.dialogs : null
    }

    function openConversation(id) {
        Conversation.open(id)
        if (!wide) narrowStack.currentIndex = 1
    }
    function toast(text) { App.toast(text) }

    function profileMenu() { profileDialog.open() }
    function rename() {
        dialogs.promptText("Lưu", "Tên hiển thị", {initialText: Profile.ownName, hint: "Ví dụ: Nguyễn Văn A - Phòng KT"},
                           name => {
                               if (name === null) return
                               const problem = Profile.rename(name)
                               if (problem !== "") {
                                   dialogs.showProblem("Chưa lưu được tên mới, tên cũ vẫn được giữ. Hãy kiểm tra ổ đĩa còn chỗ trống rồi thử lại.",
                                                       "Không đổi được tên", problem)
                                   return
                               }
                               // Renamed from the welcome: done once the name is the user's own.
                               if (welcome.accepted && !Profile.namedAfterMachine) Profile.setOnboarded()
                           })
    }
    function addPerson() {
        home.dialogs.addPerson(id => {
            home.toast("Đã thêm " + Home.conversationTitle(id) + " vào danh bạ")
            home.openConversation(id)
        })
    }
    function createGroup() {
        home.dialogs.createGroup((name, ids) => home.openConversation(Groups.createGroup(name, ids)))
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
                const w = ApplicationWindow.window as Main
                const notice = w ? w.toast : null
                const progress = "Đang kết nối tới " + address.trim() + "…"
                if (notice) notice.show(progress, 60000)
                Home.connectTo(address, (result, peerId, name, target, details) => {
                    if (notice && notice.visible && notice.text === progress) notice.close()
                    if (result === Home.NoAddress) {
                        dialogs.showProblem("Địa chỉ cần gồm cả số cổng, viết liền sau dấu hai chấm, ví dụ 192.168.1.20:52000.\n\nLấy địa chỉ trên máy bên kia: mở Palvero ở máy đó, bấm nút ⋮ ở đầu cột bên trái (cạnh tên của mình), chọn \"Chép địa chỉ máy này\", rồi gửi đoạn vừa chép cho bạn.",
                                            "Địa chỉ chưa đúng").understood.connect(() => home.askAddress(address))
                    } else if (result === Home.ConnectedToSelf) {
                        dialogs.showProblem("Địa chỉ " + target + " là của chính máy này. Hãy nhập địa chỉ hiển thị trên máy của người bên kia.",
                                            "Đây là máy của bạn").understood.connect(() => home.askAddress(address))
                    } else if (result === Home.ConnectFailed) {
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
        onTriggered: App.updates.check(true)
        Component.onCompleted: if (App.updates && Settings.autoCheckUpdates && Settings.updateUrl.trim() !== "") start()
    }
    Timer {
        id: exportLater
        property string conversationId
        interval: 30
        onTriggered: home.exportNow(conversationId)
    }
    function explainBridgeFailure() {
        home.dialogs.showProblem(Settings.bridgeAdvice() + "\n\nKhi ngồi trong cơ quan bạn không cần máy trung chuyển: các máy cùng mạng vẫn nối thẳng với nhau. Mở Cài đặt để kiểm tra địa chỉ, cổng và mã đơn vị.",
                                 "Kết nối từ xa", Settings.bridgeError)
    }
    function exportConversation(id) {
        exportLater.conversationId = id
        exportLater.restart()
    }
    function exportNow(id) {
        const path = App.chooseSaveFile("Xuất lịch sử ra file", Profile.downloadsFolder() + "/" + Home.exportName(Home.conversationTitle(id)))
        if (path === "") return
        Home.exportConversation(id, path, (written, problem) => {
            if (problem !== "") dialogs.showProblem("Chưa ghi được file lịch sử.", "Không xuất được", problem)
            else home.toast("Đã xuất " + written)
        })
    }
    function pickAvatar() {
        const path = App.chooseOpenFile("Chọn ảnh đại diện")
        if (path === "") return
        const problem = Profile.setAvatarFromFile(path)
        if (problem !== "") home.toast(problem)
    }

    Connections {
        target: App
        function onOpenRequested(id) {
            // Behind the curtain nothing opens: it waits for the unlock.
            if (App.lock && App.lock.locked) {
                home.pendingOpen = id
                return
            }
            // A dialog left open would hide the conversation the user asked for.
            if (!home.wide && home.dialogs) home.dialogs.closeAll()
            home.openConversation(id)
        }
    }
    Connections {
        target: Conversation
        function onNotice(text) { home.toast(text) }
    }
    property string pendingOpen
    Connections {
        target: App.lock
        function onUnlocked() {
            if (home.pendingOpen === "") return
            const id = home.pendingOpen
            home.pendingOpen = ""
            if (!home.wide && home.dialogs) home.dialogs.closeAll()
            home.openConversation(id)
        }
    }
    Shortcut { sequence: "Ctrl+Q"; onActivated: App.requestQuit() }
    Shortcut { sequence: "Ctrl+G"; onActivated: home.createGroup() }
    Shortcut { sequence: "Ctrl+,"; onActivated: home.dialogs.showSettings() }
    Shortcut {
        sequence: "Ctrl+F"
        onActivated: {
            // On the narrow chat page the field is not on screen: back to the list first.
            if (!home.wide && narrowStack.currentIndex === 1) {
                narrowStack.currentIndex = 0
                Conversation.close()
            }
            const s = home.findSearch()
            if (s) s.forceActiveFocus()
        }
    }
    // Esc anywhere in the page clears the search (keys nobody took come up to here).
    Keys.onEscapePressed: (event) => {
        event.accepted = Home.searchText !== ""
        if (event.accepted) Home.searchText = ""
    }
    // Going narrow with a conversation open keeps it on screen: only what shows counts as seen.
    onWideChanged: if (!wide) narrowStack.currentIndex = Conversation.openId !== "" ? 1 : 0
    // The shown sidebar's search field: each sidebar puts its own here as it is made (one shows
    // at a time), and the reference empties itself when that sidebar goes.
    property Item search: null
    function findSearch() { return search }

    AppDialog {
        id: profileDialog
        objectName: "profileDialog"
        title: Profile.ownName
        width: 320
        // Built here and handed over: an id inside the deferred contentItem would make it immediate.
        contentItem: profileDialog.body
        readonly property ColumnLayout body: ColumnLayout {
            spacing: 0
            ItemDelegate {
                id: renameRow
                text: "Đổi tên hiển thị"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                background: RowHighlight { control: renameRow }
                contentItem: RowLayout { spacing: 12; Icon { name: "badge"; Layout.preferredWidth: 24 } Label { text: "Đổi tên hiển thị"; color: Theme.onSurface; Layout.fillWidth: true } }
                onClicked: { profileDialog.close(); home.rename() }
            }
            ItemDelegate {
                id: pictureRow
                text: Profile.ownAvatar !== "" ? "Đổi ảnh đại diện" : "Chọn ảnh đại diện"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                background: RowHighlight { control: pictureRow }
                contentItem: RowLayout {
                    spacing: 12
                    Icon { name: "photo_camera"; Layout.preferredWidth: 24 }
                    Label { text: Profile.ownAvatar !== "" ? "Đổi ảnh đại diện" : "Chọn ảnh đại diện"; color: Theme.onSurface; Layout.fillWidth: true }
                }
                onClicked: { profileDialog.close(); home.pickAvatar() }
            }
            ItemDelegate {
                id: noPictureRow
                visible: Profile.ownAvatar !== ""
                text: "Bỏ ảnh đại diện"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                background: RowHighlight { control: noPictureRow }
                contentItem: RowLayout { spacing: 12; Icon { name: "no_photography"; Layout.preferredWidth: 24 } Label { text: "Bỏ ảnh đại diện"; color: Theme.onSurface; Layout.fillWidth: true } }
                onClicked: { profileDialog.close(); Profile.removeAvatar() }
            }
        }
    }

    Component {
        id: sidebar
        ColumnLayout {
            id: side
            // The page it is loaded into, found through its parents: what a Component makes cannot
            // reach the page's id.
            readonly property HomePage page: {
                for (let p = parent; p; p = p.parent) {
                    const page = p as HomePage
                    if (page) return page
                }
                return null
            }
            spacing: 8
            // Profile row
            RowLayout {
                spacing: 10
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 4
                Layout.topMargin: 10
                PeerAvatar {
                    peerId: Profile.ownId; name: Profile.ownName; showPresence: true; online: true
                    HoverHandler { id: avatarHover }
                    ToolTip.visible: avatarHover.hovered
                    ToolTip.delay: Theme.tooltipDelay
                    ToolTip.timeout: Theme.tooltipTimeout
                    ToolTip.text: "Đổi tên và ảnh đại diện"
                    TapHandler { onTapped: side.page.profileMenu() }
                }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label { objectName: "ownName"; text: Profile.ownName; font.weight: Font.DemiBold; elide: Text.ElideRight; color: Theme.onSurface; Layout.fillWidth: true }
                    RowLayout {
                        spacing: 4
                        Label {
                            text: "Mã: " + Profile.fingerprint
                            font.pixelSize: 11
                            color: Theme.mutedText
                            TapHandler { onTapped: side.page.profileMenu() }
                        }
                        // The internet bridge, when one is configured.
                        Icon {
                            id: bridgeIcon
                            objectName: "bridgeIcon"
                            visible: Settings.bridgeConfigured
                            name: Settings.bridgeState === "online" ? "cloud_done" : "cloud_off"
                            size: 14
                            color: Settings.bridgeState === "online" ? Theme.primary : Theme.mutedText
                            readonly property string tip: Settings.bridgeState === "online"
                                ? "Kết nối từ xa đang bật (" + Settings.bridgeWhere + ")"
                                : Settings.bridgeState === "connecting" ? "Đang kết nối máy trung chuyển"
                                : Settings.bridgeState === "failed"
                                    ? "Chưa kết nối được máy trung chuyển. Trong cơ quan bạn vẫn nhắn tin bình thường. Bấm để xem cần làm gì."
                                    : "Kết nối từ xa đang tắt"
                            HoverHandler { id: bridgeHover; cursorShape: Settings.bridgeState === "failed" ? Qt.PointingHandCursor : Qt.ArrowCursor }
                            // Its own tip: the failure text is long and must wrap inside the window.
                            ToolTip {
                                visible: bridgeHover.hovered
                                delay: Theme.tooltipDelay
                                text: bridgeIcon.tip
                                width: Math.min(implicitWidth, 300)
                            }
                            TapHandler {
                                enabled: Settings.bridgeState === "failed"
                                onTapped: side.page.explainBridgeFailure()
                            }
                        }
                    }
                }
                IconButton {
                    objectName: "createGroupButton"
                    iconName: "group_add"
                    tip: "Tạo nhóm"
                    onClicked: side.page.createGroup()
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
                        AppMenuItem { text: "Tên và ảnh đại diện…"; onTriggered: side.page.profileMenu() }
                        AppMenuItem { text: "Thêm người…"; onTriggered: side.page.addPerson() }
                        AppMenuItem { text: "Mã QR của tôi…"; onTriggered: side.page.dialogs.showMyQrCode() }
                        AppMenuItem { text: "Tạo nhóm…"; onTriggered: side.page.createGroup() }
                        AppMenuItem { text: "Kết nối theo IP…"; onTriggered: side.page.connectManually() }
                        AppMenuItem { text: "Cài đặt…"; onTriggered: side.page.dialogs.showSettings() }
                        // Stepping away from the desk: the curtain at once, not after the idle time.
                        AppMenuItem {
                            objectName: "lockNowItem"
                            visible: Settings.lockEnabled && App.lock !== null
                            height: visible ? implicitHeight : 0
                            text: "Khóa ngay"
                            onTriggered: App.lock.lock()
                        }
                        AppMenuItem { text: "Làm mới kết nối mạng"; onTriggered: { Profile.refreshNetwork(); side.page.toast("Đã làm mới kết nối mạng") } }
                        AppMenuItem { text: "Chẩn đoán…"; onTriggered: side.page.dialogs.showDiagnostics() }
                        AppMenuItem { text: "Chép địa chỉ máy này"; onTriggered: { App.copyText(Profile.addressesText()); side.page.toast("Đã chép địa chỉ của máy này") } }
                        AppMenuItem { text: "Mở thư mục nhận file"; onTriggered: App.openPath(Profile.downloadsFolder()) }
                        // Without a tray this is the only way out from inside the program.
                        AppMenuItem { objectName: "quitItem"; text: "Thoát Palvero"; onTriggered: App.requestQuit() }
                    }
                }
            }
            TextField {
                id: searchField
                objectName: "search"
                Component.onCompleted: side.page.search = searchField
                Accessible.name: placeholderText
                placeholderText: "Tìm người, nhóm hoặc tin nhắn"
                text: Home.searchText
                onTextChanged: if (Home.searchText !== text) Home.searchText = text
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
                visible: Home.storageError !== ""
                iconName: "warning"
                text: Home.storageError
                fill: Theme.errorContainer
                ink: Theme.onErrorContainer
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
            }
            Banner {
                objectName: "nameBanner"
                visible: Profile.namedAfterMachine
                iconName: "badge"
                text: "Đồng nghiệp đang thấy bạn là \"" + Profile.ownName + "\". Bấm để đặt tên thật."
                fill: Theme.secondaryContainer
                ink: Theme.onSecondaryContainer
                clickable: true
                onClicked: side.page.profileMenu()
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
            }
            Banner {
                objectName: "versionBanner"
                visible: Settings.newerVersionAround !== ""
                iconName: "upgrade"
                text: "Máy khác đang chạy bản " + Settings.newerVersionAround + ". Bạn đang dùng " + Settings.appVersion + "."
                fill: Theme.tertiaryContainer
                ink: Theme.onTertiaryContainer
                clickable: true
                onClicked: if (App.updates) App.updates.check(false)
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
                            // Through its parents as the sidebar does: a delegate cannot reach the sidebar's id.
                            readonly property HomePage page: {
                                for (let p = parent; p; p = p.parent) {
                                    const page = p as HomePage
                                    if (page) return page
                                }
                                return null
                            }
                            readonly property bool selected: seg.page && seg.page.contactsTab === modelData.contacts
                            objectName: modelData.contacts ? "contactsTab" : "conversationsTab"
                            text: modelData.label
                            Accessible.role: Accessible.PageTab
                            Accessible.selectable: true
                            Accessible.selected: selected
                            width: parent.width / 2
                            height: 36
                            onClicked: seg.page.contactsTab = modelData.contacts
                            background: Rectangle {
                                radius: 18
                                color: seg.selected ? Theme.secondaryContainer : "transparent"
                                border.color: Theme.outline
                                border.width: 1
                            }
                            contentItem: Item {
                                RowLayout {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Icon { name: seg.modelData.icon; size: 18; color: seg.selected ? Theme.onSecondaryContainer : Theme.onSurfaceVariant }
                                    Label { text: seg.modelData.label; font.weight: Font.Medium; color: seg.selected ? Theme.onSecondaryContainer : Theme.onSurface }
                                }
                            }
                        }
                    }
                }
            }
            ConversationList {
                visible: !side.page.contactsTab
                wide: side.page.wide
                onOpenRequested: (id) => side.page.openConversation(id)
                onExportRequested: (id) => side.page.exportConversation(id)
                Layout.fillWidth: true
                Layout.fillHeight: true
            }
            ContactsPane {
                visible: side.page.contactsTab
                onOpenRequested: (id) => side.page.openConversation(id)
                onConnectRequested: side.page.connectManually()
                onAddRequested: side.page.addPerson()
                onMyCodeRequested: side.page.dialogs.showMyQrCode()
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
            color: Theme.surfaceContainerLow
            Layout.preferredWidth: 320
            Layout.fillHeight: true
            Loader { id: wideSidebar; anchors.fill: parent; active: home.wide; sourceComponent: sidebar }
        }
        Rectangle { width: 1; color: Theme.outlineVariant; Layout.fillHeight: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            // One view per conversation: switching builds a fresh one (an empty composer), so a
            // draft never follows the user into another conversation.
            Loader {
                anchors.fill: parent
                readonly property string conversation: home.wide ? Conversation.openId : ""
                // Emptied for a moment on every switch, so the old view goes before the new one comes.
                property string shown: conversation
                onConversationChanged: { shown = ""; shown = conversation }
                active: shown !== ""
                sourceComponent: Component { ChatView {} }
            }
            // Nothing open: what this is, and this machine's addresses.
            ColumnLayout {
                visible: Conversation.openId === ""
                anchors.centerIn: parent
                width: Math.min(460, parent.width - 48)
                spacing: 10
                Icon { name: "lan"; size: 64; color: Theme.primary; Layout.alignment: Qt.AlignHCenter }
                Label { text: "Palvero"; font.pixelSize: 22; font.weight: Font.DemiBold; color: Theme.onSurface; Layout.alignment: Qt.AlignHCenter }
                Label {
                    text: "Nhắn tin, chat nhóm và gửi file trong mạng nội bộ, không cần Internet, không qua máy chủ."
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.mutedText
                    Layout.fillWidth: true
                }
                TextEdit {
                    visible: Profile.localAddresses.length > 0
                    text: "Địa chỉ máy này: " + Array.from(Profile.localAddresses, a => a + ":" + Profile.listenPort).join("  ·  ")
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.mutedText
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
            id: narrowChat
            readonly property string conversation: !home.wide && narrowStack.currentIndex === 1 ? Conversation.openId : ""
            property string shown: conversation
            onConversationChanged: { shown = ""; shown = conversation }
            active: shown !== ""
            sourceComponent: Component { ChatView { standalone: true } }
            // Here rather than on the view: the view cannot reach the stack's id.
            Connections {
                target: narrowChat.item as ChatView
                function onBack() { narrowStack.currentIndex = 0; Conversation.close() }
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
        // Built here and handed over: an id inside the deferred contentItem would make it immediate.
        contentItem: welcome.body
        readonly property ColumnLayout body: ColumnLayout {
            spacing: 14
            Repeater {
                model: [
                    {icon: "lan", title: "Không cần máy chủ", text: "Các máy trong cùng mạng cơ quan tự tìm thấy nhau và nói chuyện thẳng với nhau."},
                    {icon: "lock", title: "Tin nhắn được mã hóa", text: "Mỗi máy có một mã định danh riêng. So mã với người kia để chắc chắn đúng người."},
                    {icon: "badge", title: "Đặt tên cho dễ nhận ra", text: "Đồng nghiệp sẽ thấy tên và ảnh đại diện của bạn."}]
                delegate: RowLayout {
                    id: point
                    required property var modelData
                    spacing: 14
                    Icon { name: point.modelData.icon; color: Theme.primary; size: 24; Layout.alignment: Qt.AlignTop }
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label { text: point.modelData.title; font.weight: Font.DemiBold; color: Theme.onSurface }
                        Label { text: point.modelData.text; wrapMode: Text.Wrap; color: Theme.onSurfaceVariant; Layout.fillWidth: true }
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
            else if (!Profile.namedAfterMachine) Profile.setOnboarded()
        }
    }
    Connections {
        target: profileDialog
        function onClosed() { if (welcome.accepted && !Profile.namedAfterMachine) Profile.setOnboarded() }
    }
    // Not for someone who already chose a name of their own elsewhere (the menu, another start).
    Component.onCompleted: if (!Profile.onboarded && Profile.namedAfterMachine) welcomeLater.start()
    Timer { id: welcomeLater; interval: 0; onTriggered: welcome.open() }
}
