import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Every setting: most edit a working copy that "Lưu" applies; the password, unblocking and the
// name take effect at once.
AppDialog {
    id: dialog
    objectName: "settingsDialog"
    title: "Cài đặt"
    width: Math.min(520, parent.width - 80) + leftPadding + rightPadding
    property var draft: Settings.settingsDraft()
    // The settings as the dialog opened, read once.
    readonly property var opening: Settings.settingsDraft()
    readonly property int initialLockMinutes: opening.autoLockMinutes
    property bool saving: false
    property string problem

    function set(key, value) {
        const d = Object.assign({}, draft)
        d[key] = value
        draft = d
    }
    function save() {
        saving = true
        problem = ""
        Settings.saveSettings(draft, p => {
            if (p === "") dialog.close()
            else {
                dialog.problem = p
                dialog.saving = false
            }
        })
    }

    // Rows on their own (not in a list) are Tab stops, as buttons are.
    component SwitchRow: SwitchDelegate {
        id: row
        property string subtitle
        focusPolicy: Qt.StrongFocus
        Layout.fillWidth: true
        background: RowHighlight { control: row }
        // Drawn plainly: the style's handle did not show under the software renderer.
        indicator: Rectangle {
            x: row.width - width - row.rightPadding
            y: (row.height - height) / 2
            implicitWidth: 44
            implicitHeight: 24
            radius: 12
            color: row.checked ? Theme.primary : "transparent"
            border.width: row.checked ? 0 : 2
            border.color: Theme.outline
            opacity: row.enabled ? 1 : 0.4
            Rectangle {
                width: row.checked ? 16 : 12
                height: width
                radius: width / 2
                x: row.checked ? parent.width - width - 4 : 6
                anchors.verticalCenter: parent.verticalCenter
                color: row.checked ? Theme.onPrimary : Theme.outline
                Behavior on x { NumberAnimation { duration: 120 } }
            }
        }
        contentItem: ColumnLayout {
            spacing: 1
            Label { text: row.text; color: Theme.onSurface; wrapMode: Text.Wrap; Layout.fillWidth: true; rightPadding: 56 }
            Label {
                visible: row.subtitle !== ""
                text: row.subtitle
                font.pixelSize: 12
                color: Theme.mutedText
                wrapMode: Text.Wrap
                rightPadding: 56
                Layout.fillWidth: true
            }
        }
    }
    component Tile: ItemDelegate {
        id: tile
        property string iconName
        property string subtitle
        property string trailing
        focusPolicy: Qt.StrongFocus
        Accessible.name: subtitle !== "" ? text + ", " + subtitle : text
        Layout.fillWidth: true
        background: RowHighlight { control: tile }
        contentItem: RowLayout {
            spacing: 14
            Icon { name: tile.iconName }
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Label { text: tile.text; color: Theme.onSurface; elide: Text.ElideRight; Layout.fillWidth: true }
                Label {
                    visible: text !== ""
                    text: tile.subtitle
                    font.pixelSize: 12
                    color: Theme.mutedText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
            Icon { visible: tile.trailing !== ""; name: tile.trailing }
        }
    }

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property Flickable body: Flickable {
        id: settingsScroll
        objectName: "settingsScroll"
        // Tab walks the settings: the control it reaches scrolls into view.
        Connections {
            target: dialog.opened ? settingsScroll.Window.window : null
            function onActiveFocusItemChanged() { settingsScroll.reveal(settingsScroll.Window.window.activeFocusItem) }
        }
        function reveal(item) {
            let inside = item
            while (inside && inside !== column) inside = inside.parent
            if (!inside) return
            const top = item.mapToItem(column, 0, 0).y
            const room = Math.max(0, contentHeight - height)
            if (top < contentY) contentY = Math.max(0, top - 12)
            else if (top + item.height > contentY + height) contentY = Math.min(room, top + item.height - height + 12)
        }
        implicitHeight: Math.min(column.implicitHeight, dialog.parent.height - 200)
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { id: bar }
        ColumnLayout {
            id: column
            // Clear of the scroll bar when there is one, so no text runs under it.
            width: parent.width - (bar.size < 1 ? bar.width + 4 : 0)
            spacing: 22

            Section {
                title: "Kết nối khi ra khỏi cơ quan"
                description: "Trong cùng mạng nội bộ, các máy luôn nối thẳng với nhau. Khi ở mạng khác, app đi qua một máy trung chuyển do đơn vị dựng. Máy trung chuyển chỉ chuyển dữ liệu đã mã hóa, không đọc được nội dung."
                Layout.fillWidth: true
                SwitchRow {
                    objectName: "bridgeSwitch"
                    text: "Dùng máy trung chuyển"
                    checked: dialog.draft.bridgeEnabled
                    onToggled: {
                        dialog.set("bridgeEnabled", checked)
                        if (checked && hostField.text.trim() === "") hostField.text = Settings.defaultBridgeHost
                    }
                }
                RowLayout {
                    spacing: 12
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 3
                        Label { text: "Địa chỉ máy trung chuyển"; font.pixelSize: 12; color: Theme.primary }
                        TextField {
                            id: hostField
                            objectName: "hostField"
                            Accessible.name: "Địa chỉ máy trung chuyển"
                            text: dialog.draft.bridgeHost
                            placeholderText: "vd: " + (Settings.defaultBridgeHost || "trungchuyen.congty.vn")
                            enabled: dialog.draft.bridgeEnabled
                            Layout.fillWidth: true
                            onTextChanged: dialog.draft.bridgeHost = text
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Label { text: "Cổng"; font.pixelSize: 12; color: Theme.primary }
                        TextField {
                            objectName: "portField"
                            Accessible.name: "Cổng"
                            text: dialog.draft.bridgePort
                            inputMethodHints: Qt.ImhDigitsOnly
                            enabled: dialog.draft.bridgeEnabled
                            Layout.fillWidth: true
                            onTextChanged: dialog.draft.bridgePort = text
                        }
                    }
                }
                Label { text: "Mã đơn vị (nếu máy trung chuyển yêu cầu)"; font.pixelSize: 12; color: Theme.primary; Layout.topMargin: 6 }
                TextField {
                    objectName: "tokenField"
                    Accessible.name: "Mã đơn vị"
                    text: dialog.draft.bridgeToken
                    echoMode: TextInput.Password
                    passwordCharacter: "•"
                    enabled: dialog.draft.bridgeEnabled
                    Layout.fillWidth: true
                    onTextChanged: dialog.draft.bridgeToken = text
                }
                RowLayout {
                    spacing: 6
                    Layout.topMargin: 6
                    Icon {
                        name: Settings.bridgeState === "online" ? "check_circle" : "info"
                        size: 16
                        color: Settings.bridgeState === "online" ? Theme.primary : Theme.mutedText
                    }
                    Label {
                        objectName: "bridgeStatus"
                        text: Settings.bridgeStatus
                        font.pixelSize: 12
                        color: Theme.mutedText
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                TechnicalDetails {
                    visible: Settings.bridgeState === "failed" && Settings.bridgeError !== ""
                    details: Settings.bridgeError
                    Layout.fillWidth: true
                }
            }

            Section {
                title: "Riêng tư"
                description: "Trong mạng cơ quan, các máy nhìn thấy nhau và nhắn được cho nhau ngay. Từ Internet thì phải có mã định danh của bạn mới gọi tới được, và mặc định chỉ người quen được gọi và báo tin mới. Tin của người lạ được lưu yên lặng để bạn tự xem."
                Layout.fillWidth: true
                PrivacySettings {
                    rule: dialog.draft.reachPolicy
                    onRuleChosen: (r) => dialog.set("reachPolicy", r)
                    Layout.fillWidth: true
                }
            }

            Section {
                title: "Thông báo"
                Layout.fillWidth: true
                SwitchRow {
                    text: "Hiện thông báo khi có tin mới"
                    subtitle: "Chỉ hiện khi cửa sổ đang ẩn hoặc không được chọn"
                    checked: dialog.draft.notifications
                    onToggled: dialog.set("notifications", checked)
                }
                SwitchRow {
                    text: "Mở app ở khay hệ thống"
                    subtitle: "Khi khởi động, app chạy nền và không mở cửa sổ"
                    checked: dialog.draft.startMinimised
                    onToggled: dialog.set("startMinimised", checked)
                }
            }

            Section {
                title: "Bảo mật"
                description: "Đặt mật khẩu để người khác ngồi vào máy không đọc được tin nhắn. App vẫn chạy nền và vẫn nhận tin khi đang khóa."
                Layout.fillWidth: true
                Tile {
                    objectName: "passwordTile"
                    iconName: Settings.lockEnabled ? "lock" : "lock_open"
                    text: Settings.lockEnabled ? "Đang bật mật khẩu mở app" : "Chưa đặt mật khẩu"
                    subtitle: Settings.lockEnabled ? "Bấm để đổi mật khẩu" : "Bấm để đặt mật khẩu"
                    onClicked: (ApplicationWindow.window as Main).dialogs.changeAppPassword(null)
                }
                Tile {
                    objectName: "removePassword"
                    visible: Settings.lockEnabled
                    iconName: "lock_reset"
                    text: "Bỏ mật khẩu"
                    onClicked: (ApplicationWindow.window as Main).dialogs.confirm("Bỏ mật khẩu",
                        "Ai ngồi vào máy này cũng mở được Palvero và đọc tin nhắn mà không cần mật khẩu.", "Bỏ mật khẩu",
                        yes => { if (yes) Settings.removeAppPassword() })
                }
                RowLayout {
                    Layout.fillWidth: true
                    Label { text: "Tự khóa sau"; color: Theme.onSurface; Layout.fillWidth: true; leftPadding: 16 }
                    ComboBox {
                        id: autoLock
                        objectName: "autoLock"
                        Accessible.name: "Tự khóa sau"
                        // The style's text inside is read as a field of its own: it says the same.
                        Component.onCompleted: if (contentItem) contentItem.Accessible.name = "Tự khóa sau"
                        textRole: "label"
                        valueRole: "minutes"
                        // Fixed for the dialog's life: a model that changes with every edit of the
                        // working copy resets the shown choice to nothing.
                        readonly property var choices: {
                            const items = [{minutes: 0, label: "Không tự khóa"}, {minutes: 1, label: "1 phút"},
                                           {minutes: 5, label: "5 phút"}, {minutes: 15, label: "15 phút"},
                                           {minutes: 30, label: "30 phút"}]
                            // A value from the machine defaults that is none of these shows as it is.
                            const m = dialog.initialLockMinutes
                            if (!items.some(i => i.minutes === m)) items.push({minutes: m, label: m + " phút"})
                            return items
                        }
                        model: choices
                        implicitContentWidthPolicy: ComboBox.WidestText
                        // Drawn without shader effects, like the app's menus: the style's list
                        // has no background under the software renderer.
                        popup.background: Rectangle {
                            radius: 6
                            color: Theme.surfaceContainer
                            border.color: Theme.outlineVariant
                            border.width: 1
                        }
                        delegate: ItemDelegate {
                            id: choice
                            required property var modelData
                            width: ListView.view ? ListView.view.width : implicitWidth
                            text: modelData.label
                            // The popup's list follows the highlighted choice.
                            highlighted: ListView.isCurrentItem
                            background: Rectangle {
                                color: choice.highlighted ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.08) : "transparent"
                            }
                        }
                        currentIndex: choices.findIndex(i => i.minutes === dialog.draft.autoLockMinutes)
                        onActivated: dialog.set("autoLockMinutes", currentValue === undefined ? 15 : currentValue)
                    }
                }
                SwitchRow {
                    text: "Khóa ngay khi thu xuống khay"
                    checked: dialog.draft.lockWhenHidden
                    onToggled: dialog.set("lockWhenHidden", checked)
                }
            }

            Section {
                title: "Cập nhật"
                description: "App có thể tự kiểm tra bản mới từ địa chỉ do đơn vị công bố. File tải về được đối chiếu mã kiểm tra trước khi chạy."
                Layout.fillWidth: true
                Label { text: "Địa chỉ kiểm tra bản mới"; font.pixelSize: 12; color: Theme.primary }
                TextField {
                    id: updateField
                    objectName: "updateUrlField"
                    Accessible.name: "Địa chỉ kiểm tra bản mới"
                    text: dialog.draft.updateUrl
                    placeholderText: "vd: https://phanmem.congty.vn/palvero/update.json"
                    Layout.fillWidth: true
                    onTextChanged: dialog.draft.updateUrl = text
                }
                SwitchRow {
                    text: "Tự kiểm tra khi mở app"
                    checked: dialog.draft.autoCheckUpdates
                    onToggled: dialog.set("autoCheckUpdates", checked)
                }
                Label {
                    visible: Settings.versionsAround.length > 0
                    text: "Phiên bản trên các máy khác trong mạng:"
                    font.pixelSize: 12
                    color: Theme.mutedText
                }
                Repeater {
                    model: Settings.versionsAround
                    RowLayout {
                        required property var modelData
                        readonly property bool mine: modelData.version === Settings.appVersion
                        spacing: 8
                        Icon {
                            name: parent.mine ? "check_circle" : "info"
                            color: parent.mine ? Theme.primary : Theme.mutedText
                            size: 18
                        }
                        Label {
                            text: "Bản " + parent.modelData.version + ": " + parent.modelData.count + " máy"
                            color: Theme.onSurfaceVariant
                        }
                    }
                }
                TextButton {
                    id: checkNow
                    objectName: "checkUpdatesNow"
                    text: "Kiểm tra ngay"
                    // Nothing to ask without an address: the field above says what is missing.
                    enabled: App.updates !== null && !App.updates.busy && updateField.text.trim() !== ""
                    leftPadding: 36
                    Icon {
                        name: "update"
                        color: checkNow.enabled ? checkNow.tint : Theme.outline
                        size: 18
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    onClicked: {
                        const url = updateField.text.trim()
                        dialog.set("updateUrl", url)
                        App.updates.checkNow(url)
                    }
                }
            }

            Section {
                title: "Máy này"
                Layout.fillWidth: true
                Tile {
                    iconName: "badge"
                    text: Profile.ownName
                    subtitle: "Mã định danh: " + Profile.fingerprint
                    trailing: "edit"
                    onClicked: (ApplicationWindow.window as Main).dialogs.promptText("Lưu", "Tên hiển thị",
                        {initialText: Profile.ownName, hint: "Ví dụ: Nguyễn Văn A - Phòng KT"},
                        name => { if (name !== null) Profile.rename(name) })
                }
                Tile {
                    iconName: "qr_code_2"
                    text: "Mã QR của tôi"
                    subtitle: "Để người ở mạng khác thêm được bạn"
                    trailing: "chevron_right"
                    onClicked: (ApplicationWindow.window as Main).dialogs.showMyQrCode()
                }
                RowLayout {
                    Layout.fillWidth: true
                    Tile {
                        iconName: "folder"
                        text: "Thư mục nhận file"
                        subtitle: Profile.downloadsFolder()
                        Layout.fillWidth: true
                    }
                    IconButton { iconName: "folder_open"; tip: "Mở thư mục"; onClicked: App.openPath(Profile.downloadsFolder()) }
                }
                Tile {
                    iconName: "info"
                    text: "Palvero"
                    subtitle: "Phiên bản " + Settings.appVersion
                }
            }
            Label {
                objectName: "settingsProblem"
                visible: dialog.problem !== ""
                text: dialog.problem
                color: Theme.error
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
    footer: DialogButtons {
        TextButton { text: "Hủy"; onClicked: dialog.close() }
        FilledButton { objectName: "saveSettings"; text: "Lưu"; enabled: !dialog.saving; onClicked: dialog.save() }
    }
}
