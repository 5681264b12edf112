import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// One tab of the media library: one kind of what was shared, by month. Its rows find it through
// their parents, since a delegate cannot reach the page's id.
Item {
    id: kindView
    required property var modelData
    // Whether the library is open: nothing is read while it is closed.
    property bool shown
    // Pictures per row in the grid.
    property int columns: 3
    readonly property string kind: modelData.kind
    // Rebuilt on every change of the node, so finished downloads show at once.
    readonly property var groups: shown ? (Conversation.historyRevision, Conversation.media(modelData.kind)) : []
    // Square cells of one size, however few pictures a month has.
    readonly property real cell: Math.floor((width - 40 - 16 - 6 * (columns - 1)) / columns)
    Label {
        anchors.centerIn: parent
        visible: kindView.groups.length === 0
        text: kindView.modelData.empty
        color: Theme.mutedText
        wrapMode: Text.Wrap
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
    }
    ScrollView {
        anchors.fill: parent
        visible: kindView.groups.length > 0
        contentWidth: availableWidth
        ColumnLayout {
            width: parent.width
            spacing: 8
            Repeater {
                model: kindView.groups
                delegate: ColumnLayout {
                    id: group
                    required property var modelData
                    readonly property MediaKindPage page: {
                        for (let p = parent; p; p = p.parent) {
                            const page = p as MediaKindPage
                            if (page) return page
                        }
                        return null
                    }
                    readonly property bool images: page ? page.kind === "image" : false
                    spacing: 6
                    Layout.fillWidth: true
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    Layout.topMargin: 8
                    Label {
                        text: group.modelData.label + " · " + group.modelData.count
                        font.pointSize: 12.5 * 0.75
                        font.weight: Font.DemiBold
                        color: Theme.mutedText
                    }
                    GridLayout {
                        visible: group.images
                        columns: group.page ? group.page.columns : 3
                        columnSpacing: 6
                        rowSpacing: 6
                        Layout.fillWidth: true
                        Repeater {
                            model: group.images ? group.modelData.entries : []
                            delegate: Rectangle {
                                id: shot
                                required property var modelData
                                readonly property MediaKindPage page: {
                                    for (let p = parent; p; p = p.parent) {
                                        const page = p as MediaKindPage
                                        if (page) return page
                                    }
                                    return null
                                }
                                Layout.preferredWidth: page ? page.cell : 0
                                Layout.preferredHeight: page ? page.cell : 0
                                radius: 10
                                color: Theme.surface
                                clip: true
                                Image {
                                    anchors.fill: parent
                                    visible: shot.modelData.url !== ""
                                    source: shot.modelData.url
                                    asynchronous: true
                                    fillMode: Image.PreserveAspectCrop
                                    sourceSize.width: 320
                                }
                                CornerMask { anchors.fill: parent; radius: 10; color: Theme.surfaceContainerHigh; visible: shot.modelData.url !== "" }
                                ColumnLayout {
                                    anchors.centerIn: parent
                                    visible: shot.modelData.url === ""
                                    Icon { visible: shot.modelData.fetchable; name: "download"; color: Theme.accent; Layout.alignment: Qt.AlignHCenter }
                                    Label { text: shot.modelData.fetchable ? "Tải về" : shot.modelData.status; font.pixelSize: 11; color: Theme.mutedText }
                                }
                                HoverHandler { id: cellHover; cursorShape: Qt.PointingHandCursor }
                                ToolTip.visible: cellHover.hovered
                                ToolTip.delay: Theme.tooltipDelay
                                ToolTip.timeout: Theme.tooltipTimeout
                                ToolTip.text: modelData.tip
                                TapHandler {
                                    onTapped: {
                                    if (shot.modelData.local !== "") App.openPath(shot.modelData.local)
                                    else if (shot.modelData.fetchable) Conversation.fetchFile(shot.modelData.itemId)
                                }
                                }
                            }
                        }
                    }
                    Repeater {
                        model: !group.images ? group.modelData.entries : []
                        delegate: ItemDelegate {
                            id: row
                            background: RowHighlight { control: row }
                            required property var modelData
                            readonly property MediaKindPage page: {
                                for (let p = parent; p; p = p.parent) {
                                    const page = p as MediaKindPage
                                    if (page) return page
                                }
                                return null
                            }
                            readonly property bool isLink: page ? page.kind === "link" : false
                            focusPolicy: Qt.StrongFocus
                            Accessible.name: (isLink ? modelData.link : modelData.name) + ", "
                                             + (isLink ? "" : modelData.size + ", ") + modelData.sender + ", " + modelData.time
                                             + (modelData.status !== "" ? ", " + modelData.status : "")
                            Layout.fillWidth: true
                            onClicked: {
                                if (isLink) App.openLink(modelData.link)
                                else if (modelData.local !== "") App.openPath(modelData.local)
                                else if (modelData.fetchable) Conversation.fetchFile(modelData.itemId)
                            }
                            contentItem: RowLayout {
                                spacing: 12
                                Icon {
                                    name: row.isLink ? "link" : row.page && row.page.kind === "video" ? "movie" : "description"
                                    color: Theme.accent
                                }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Label {
                                        text: row.isLink ? row.modelData.link : row.modelData.name
                                        color: Theme.text
                                        elide: Text.ElideRight
                                        Layout.fillWidth: true
                                    }
                                    Label {
                                        text: (row.isLink ? "" : row.modelData.size + " · ") + row.modelData.sender + " · " + row.modelData.time
                                        font.pixelSize: 12
                                        color: Theme.mutedText
                                        elide: Text.ElideRight
                                        Layout.fillWidth: true
                                    }
                                }
                                IconButton {
                                    visible: row.isLink
                                    iconName: "content_copy"
                                    tip: "Chép đường dẫn"
                                    onClicked: App.copyText(row.modelData.link)
                                }
                                IconButton {
                                    visible: !row.isLink && row.modelData.local !== ""
                                    iconName: "folder_open"
                                    tip: "Mở thư mục"
                                    onClicked: App.revealPath(row.modelData.local)
                                }
                                TextButton {
                                    visible: !row.isLink && row.modelData.fetchable
                                    text: "Tải về"
                                    onClicked: Conversation.fetchFile(row.modelData.itemId)
                                }
                                Label {
                                    visible: !row.isLink && row.modelData.status !== ""
                                    text: row.modelData.status
                                    font.pixelSize: 12
                                    color: Theme.mutedText
                                    Layout.rightMargin: 8
                                }
                            }
                        }
                    }
                }
            }
            Item { implicitHeight: 12 }
        }
    }
}
