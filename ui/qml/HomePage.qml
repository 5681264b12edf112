import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The sidebar with the conversations beside the open chat; below 720 wide, one at a time.
Item {
    id: home
    readonly property bool wide: width >= 720

    function openConversation(id) {
        node.open(id)
        if (!wide) narrowStack.currentIndex = 1
    }

    Connections {
        target: app
        function onOpenRequested(id) { home.openConversation(id) }
    }

    Component {
        id: sidebar
        ColumnLayout {
            spacing: 0
            // Profile row
            RowLayout {
                spacing: 12
                Layout.fillWidth: true
                Layout.margins: 12
                PeerAvatar { peerId: node.ownId; name: node.ownName; radius: 20 }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label { objectName: "ownName"; text: node.ownName; font.weight: Font.DemiBold; elide: Text.ElideRight; color: theme.onSurface; Layout.fillWidth: true }
                    Label { text: node.fingerprint; font.family: "monospace"; font.pointSize: 11.5 * 0.75; color: theme.mutedText }
                }
            }
            TextField {
                id: search
                objectName: "search"
                placeholderText: "Tìm người, nhóm, tin nhắn"
                text: node.searchText
                onTextChanged: if (node.searchText !== text) node.searchText = text
                Keys.onEscapePressed: { text = ""; focus = false }
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Shortcut { sequence: "Ctrl+F"; onActivated: search.forceActiveFocus() }
            }
            ConversationList {
                wide: home.wide
                onOpenRequested: (id) => home.openConversation(id)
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
            Loader { anchors.fill: parent; active: home.wide; sourceComponent: sidebar }
        }
        Rectangle { width: 1; color: theme.outlineVariant; Layout.fillHeight: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Loader {
                anchors.fill: parent
                active: home.wide && node.openId !== ""
                sourceComponent: Component { ChatView {} }
            }
            Label {
                visible: node.openId === ""
                anchors.centerIn: parent
                text: "Chọn một cuộc trò chuyện để bắt đầu"
                color: theme.mutedText
            }
        }
    }

    // Narrow: the list, then the chat as its own page.
    StackLayout {
        id: narrowStack
        visible: !home.wide
        anchors.fill: parent
        currentIndex: 0
        Loader { active: !home.wide; sourceComponent: sidebar }
        Loader {
            active: !home.wide && node.openId !== "" && narrowStack.currentIndex === 1
            sourceComponent: Component {
                ChatView {
                    standalone: true
                    onBack: { narrowStack.currentIndex = 0; node.close() }
                }
            }
        }
    }
}
