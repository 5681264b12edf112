import QtQuick
import Palvero
import QtQuick.Controls

// The plain text action ("Hủy", "Chép chi tiết").
Button {
    id: control
    property color tint: Theme.primary
    flat: true
    implicitHeight: 40
    leftPadding: 12
    rightPadding: 12
    font.weight: Font.Medium
    font.capitalization: Font.MixedCase
    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? control.tint : Theme.outline // greyed when it cannot act
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: height / 2
        color: control.tint
        opacity: !control.enabled ? 0 : control.down ? 0.12 : (control.hovered || control.visualFocus ? 0.08 : 0)
    }
}
