import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// Picks peers for a new group (with a name) or for an existing one (leaving out its members).
AppDialog {
    id: dialog
    objectName: "pickPeersDialog"
    property bool withName: false
    property string confirmLabel
    property string groupConversation // members of this group are not offered
    property var chosen: [] // in the order they were first ticked
    property string filter
    property string groupName
    property bool submitted: false
    signal picked(string name, var ids)
    width: Math.min(420, parent.width - 80)

    readonly property var candidates: Groups.revision >= 0 ? Groups.pickCandidates(filter, groupConversation) : []
    readonly property bool canConfirm: chosen.length > 0 && (!withName || groupName.trim() !== "")

    function toggle(id, on) {
        const rest = chosen.filter(x => x !== id)
        chosen = on ? rest.concat([id]) : rest
    }
    onOpened: if (withName) nameField.forceActiveFocus(); else searchField.forceActiveFocus()

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property Item body: Item {
        implicitHeight: Math.min(440, dialog.parent.height - 220)
    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        TextField {
            id: nameField
            objectName: "groupNameField"
            Accessible.name: "Tên nhóm"
            visible: dialog.withName
            placeholderText: "Ví dụ: Phòng Kỹ thuật"
            maximumLength: App.maxName
            selectByMouse: true
            Layout.fillWidth: true
            onTextChanged: dialog.groupName = text
            Keys.onDownPressed: list.forceActiveFocus(Qt.TabFocusReason)
            Label {
                text: "Tên nhóm"
                font.pixelSize: 12
                color: Theme.primary
                anchors.bottom: parent.top
                anchors.left: parent.left
                visible: nameField.visible
            }
        }
        Label {
            visible: dialog.withName
            text: nameField.length + "/60"
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
            Layout.alignment: Qt.AlignRight
        }
        TextField {
            id: searchField
            objectName: "pickSearch"
            Accessible.name: placeholderText
            placeholderText: "Tìm người"
            selectByMouse: true
            leftPadding: 40
            Layout.fillWidth: true
            onTextChanged: dialog.filter = text
            Keys.onDownPressed: list.forceActiveFocus(Qt.TabFocusReason)
            Icon { name: "search"; anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter }
        }
        Label {
            objectName: "chosenCount"
            text: "Đã chọn " + dialog.chosen.length
            font.pixelSize: 13
            color: Theme.onSurfaceVariant
        }
        // Tab or Down from the search reaches the list; the arrows walk it, Space or Enter ticks.
        PickList {
            id: list
            objectName: "pickList"
            chosen: dialog.chosen
            onToggled: (id, on) => dialog.toggle(id, on)
            clip: true
            model: dialog.candidates
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollBar.vertical: ScrollBar {}
            delegate: CheckDelegate {
                id: row
                required property var modelData
                readonly property PickList picker: ListView.view as PickList
                width: ListView.view.width
                text: modelData.name // also places the tick box on the right
                checked: row.picker ? row.picker.chosen.indexOf(row.modelData.id) >= 0 : false
                onToggled: if (row.picker) row.picker.toggled(row.modelData.id, checked)
                background: RowHighlight { control: row }
                contentItem: RowLayout {
                    spacing: 12
                    PeerAvatar {
                        peerId: row.modelData.id
                        name: row.modelData.name
                        radius: 16
                        showPresence: true
                        online: row.modelData.online
                    }
                    ColumnLayout {
                        spacing: 0
                        Layout.fillWidth: true
                        Label { text: row.modelData.name; elide: Text.ElideRight; color: Theme.onSurface; Layout.fillWidth: true }
                        Label { text: row.modelData.fingerprint; font.pixelSize: 12; color: Theme.mutedText }
                    }
                    // Room for the tick box the delegate draws on the right.
                    Item { implicitWidth: row.indicator ? row.indicator.width : 0 }
                }
            }
            Label {
                objectName: "pickEmpty"
                anchors.centerIn: parent
                width: parent.width - 32
                visible: list.count === 0
                text: "Chưa có ai để chọn.\nNgười dùng phải từng xuất hiện trong mạng."
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                color: Theme.onSurfaceVariant
            }
        }
    }
    }
    footer: DialogButtons {
        TextButton {
            text: "Hủy"
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "confirmButton"
            text: dialog.confirmLabel
            enabled: dialog.canConfirm
            onClicked: {
                dialog.submitted = true
                dialog.close()
            }
        }
    }
    onAboutToHide: if (submitted) picked(groupName.trim(), chosen)
}
