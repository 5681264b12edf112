import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Palvero

// "Kho ảnh và file": what was shared in the open conversation, one kind per tab, by month.
AppDialog {
    id: library
    objectName: "mediaLibrary"
    property string conversationName
    readonly property var appWindow: ApplicationWindow.window
    width: Math.min(760, (appWindow ? appWindow.width : 800) - 32)
    height: Math.min(620, (appWindow ? appWindow.height : 700) - 80)
    padding: 0
    topPadding: 0
    header: RowLayout {
        spacing: 8
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.topMargin: 20
            Label { text: "Kho ảnh và file"; font.pixelSize: 20; color: Theme.onSurface }
            Label { text: library.conversationName; color: Theme.mutedText; elide: Text.ElideRight; Layout.fillWidth: true }
        }
        IconButton { iconName: "close"; tip: "Đóng"; onClicked: library.close(); Layout.rightMargin: 12; Layout.topMargin: 12 }
    }

    readonly property var kinds: [
        { kind: "image", title: "Ảnh", icon: "image", empty: "Chưa có ảnh nào được gửi trong cuộc trò chuyện này." },
        { kind: "video", title: "Video", icon: "movie", empty: "Chưa có video nào được gửi." },
        { kind: "link", title: "Link", icon: "link", empty: "Chưa có đường dẫn nào được nhắc tới." },
        { kind: "file", title: "File", icon: "description", empty: "Chưa có tài liệu nào được gửi." }
    ]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        TabBar {
            id: tabs
            objectName: "mediaTabs"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            background: Item {}
            Repeater {
                model: library.kinds
                TabButton {
                    id: tab
                    required property var modelData
                    // Plain, like every row here: the style's ripple is drawn unclipped by the
                    // software renderer.
                    background: Rectangle {
                        color: tab.hovered || tab.visualFocus ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.06) : "transparent"
                        radius: 8
                        Rectangle {
                            visible: tab.checked
                            width: parent.width
                            height: 2
                            anchors.bottom: parent.bottom
                            color: Theme.primary
                        }
                    }
                    contentItem: RowLayout {
                        spacing: 6
                        Item { Layout.fillWidth: true }
                        Icon { name: modelData.icon; size: 18; color: parent.parent.checked ? Theme.primary : Theme.onSurfaceVariant }
                        Label { text: modelData.title; color: parent.parent.checked ? Theme.primary : Theme.onSurfaceVariant }
                        Item { Layout.fillWidth: true }
                    }
                }
            }
        }
        Rectangle { height: 1; color: Theme.outlineVariant; Layout.fillWidth: true }
        StackLayout {
            currentIndex: tabs.currentIndex
            Layout.fillWidth: true
            Layout.fillHeight: true
            Repeater {
                model: library.kinds
                delegate: Item {
                    id: kindView
                    required property var modelData
                    // Rebuilt on every change of the node, so finished downloads show at once.
                    readonly property var groups: library.visible ? (Conversation.historyRevision, Conversation.media(modelData.kind)) : []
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
                                        id: grid
                                        visible: kindView.modelData.kind === "image"
                                        columns: library.appWindow && library.appWindow.width >= 600 ? 4 : 3
                                        columnSpacing: 6
                                        rowSpacing: 6
                                        Layout.fillWidth: true
                                        // Square cells of one size, however few pictures a month has.
                                        readonly property real cell: Math.floor((kindView.width - 40 - 16 - columnSpacing * (columns - 1)) / columns)
                                        Repeater {
                                            model: kindView.modelData.kind === "image" ? group.modelData.entries : []
                                            delegate: Rectangle {
                                                required property var modelData
                                                Layout.preferredWidth: grid.cell
                                                Layout.preferredHeight: grid.cell
                                                radius: 10
                                                color: Theme.surface
                                                clip: true
                                                Image {
                                                    anchors.fill: parent
                                                    visible: modelData.url !== ""
                                                    source: modelData.url
                                                    asynchronous: true
                                                    fillMode: Image.PreserveAspectCrop
                                                    sourceSize.width: 320
                                                }
                                                CornerMask { anchors.fill: parent; radius: 10; color: Theme.surfaceContainerHigh; visible: modelData.url !== "" }
                                                ColumnLayout {
                                                    anchors.centerIn: parent
                                                    visible: modelData.url === ""
                                                    Icon { name: "download"; color: Theme.accent; Layout.alignment: Qt.AlignHCenter }
                                                    Label { text: "Tải về"; font.pixelSize: 11; color: Theme.mutedText }
                                                }
                                                HoverHandler { id: cellHover; cursorShape: Qt.PointingHandCursor }
                                                ToolTip.visible: cellHover.hovered
                                                ToolTip.delay: Theme.tooltipDelay
                                                ToolTip.timeout: Theme.tooltipTimeout
                                                ToolTip.text: modelData.tip
                                                TapHandler {
                                                    onTapped: modelData.local !== "" ? App.openPath(modelData.local) : Conversation.fetchFile(modelData.itemId)
                                                }
                                            }
                                        }
                                    }
                                    Repeater {
                                        model: kindView.modelData.kind !== "image" ? group.modelData.entries : []
                                        delegate: ItemDelegate {
                                            id: row
                                            background: RowHighlight { control: row }
                                            required property var modelData
                                            readonly property bool isLink: kindView.modelData.kind === "link"
                                            focusPolicy: Qt.StrongFocus
                                            Accessible.name: (isLink ? modelData.link : modelData.name) + ", "
                                                             + (isLink ? "" : modelData.size + ", ") + modelData.sender + ", " + modelData.time
                                            Layout.fillWidth: true
                                            onClicked: {
                                                if (isLink) App.openLink(modelData.link)
                                                else if (modelData.local !== "") App.openPath(modelData.local)
                                                else Conversation.fetchFile(modelData.itemId)
                                            }
                                            contentItem: RowLayout {
                                                spacing: 12
                                                Icon {
                                                    name: row.isLink ? "link" : kindView.modelData.kind === "video" ? "movie" : "description"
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
                                                    visible: !row.isLink && row.modelData.local === ""
                                                    text: "Tải về"
                                                    onClicked: Conversation.fetchFile(row.modelData.itemId)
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
            }
        }
    }
}
