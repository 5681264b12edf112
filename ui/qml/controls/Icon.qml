import QtQuick
import Palvero

// A Material icon by name, drawn from the shipped icon font so it takes any colour and size.
Text {
    property string name
    property real size: 20
    text: name
    font.family: "Material Icons Outlined"
    font.pixelSize: size
    color: Theme.onSurfaceVariant
    renderType: Text.QtRendering
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
