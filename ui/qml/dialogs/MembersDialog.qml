import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// A group's members; its creator adds and removes them here. Follows changes from any member.
AppDialog {
    id: dialog
    objectName: "membersDialog"
    property string groupConversation
    property var last: ({})
    // The group as the node has it now, or as it was when it disappeared.
    readonly property var details: {
        const d = Groups.revision >= 0 && Conversation.historyRevision >= 0 ? Groups.groupDetails(groupConversation) : ({found: false})
        return d.found ? d : last
    }
    onDetailsChanged: if (details.found) last = details
    title: "Thành viên (" + (details.members ? details.members.length : 0) + ")"
    width: Math.min(420, parent.width - 80)
    signal addRequested()

    // Built here and handed over: an id inside the deferred contentItem would make it immediate.
    contentItem: dialog.body
    readonly property ListView body: ListView {
        id: list
        objectName: "membersList"
        clip: true
        implicitHeight: Math.min(400, dialog.parent.height - 220)
        model: dialog.details.members || []
        ScrollBar.vertical: ScrollBar {}
        delegate: ItemDelegate {
            id: row
            required property var modelData
            width: ListView.view.width
            Accessible.name: row.modelData.title + ", " + row.modelData.subtitle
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
                    Label { text: row.modelData.title; elide: Text.ElideRight; color: Theme.onSurface; Layout.fillWidth: true }
                    Label { text: row.modelData.subtitle; font.pixelSize: 12; color: Theme.mutedText; elide: Text.ElideRight; Layout.fillWidth: true }
                }
                IconButton {
                    objectName: "removeMember"
                    visible: row.modelData.canRemove
                    iconName: "person_remove"
                    tip: "Mời ra khỏi nhóm"
                    Accessible.name: "Mời " + row.modelData.name + " ra khỏi nhóm"
                    onClicked: (ApplicationWindow.window as Main).dialogs.confirm("Mời ra khỏi nhóm",
                        "Mời " + row.modelData.name + " ra khỏi \"" + dialog.details.name + "\"?", "Mời ra",
                        yes => { if (yes) Groups.removeGroupMember(dialog.groupConversation, row.modelData.id) })
                }
            }
        }
    }
    footer: DialogButtons {
        TextButton {
            objectName: "addMembersButton"
            visible: dialog.details.active === true
            text: "Thêm thành viên"
            onClicked: dialog.addRequested()
        }
        TextButton {
            text: "Đóng"
            onClicked: dialog.close()
        }
    }
}
