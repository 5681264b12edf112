import QtQuick
import QtQuick.Layouts

// The action row at the bottom of a dialog, aligned to the right.
Item {
    default property alias buttons: row.data
    implicitHeight: row.implicitHeight + 20
    implicitWidth: row.implicitWidth + 48
    RowLayout {
        id: row
        anchors.right: parent.right
        anchors.rightMargin: 24
        anchors.top: parent.top
        spacing: 8
    }
}
