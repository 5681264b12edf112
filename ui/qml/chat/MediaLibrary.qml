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
    // Pictures per row in the image tab's grid.
    readonly property int gridColumns: appWindow && appWindow.width >= 600 ? 4 : 3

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
                        Icon { name: tab.modelData.icon; size: 18; color: tab.checked ? Theme.primary : Theme.onSurfaceVariant }
                        Label { text: tab.modelData.title; color: tab.checked ? Theme.primary : Theme.onSurfaceVariant }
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
            // One page per tab, in the tabs' order, made here where the dialog's own state is in reach.
            MediaKindPage { modelData: library.kinds[0]; shown: library.visible; columns: library.gridColumns }
            MediaKindPage { modelData: library.kinds[1]; shown: library.visible; columns: library.gridColumns }
            MediaKindPage { modelData: library.kinds[2]; shown: library.visible; columns: library.gridColumns }
            MediaKindPage { modelData: library.kinds[3]; shown: library.visible; columns: library.gridColumns }
        }
    }
}
