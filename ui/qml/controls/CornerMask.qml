import QtQuick

// Rounds the corners of what lies beneath by painting them over in the colour around it: the
// shipped Qt has no mask effect, and pictures have no radius of their own. A wide border whose
// inner edge has the radius, clipped to the picture, leaves only the corners (a Shape would be
// drawn unclipped by the software renderer once it lies outside a scrolled list's clip).
Item {
    id: mask
    property real radius: 8
    property color color: "white"
    clip: true
    Rectangle {
        anchors.fill: parent
        anchors.margins: -mask.radius
        radius: mask.radius * 2
        color: "transparent"
        border.width: mask.radius
        border.color: mask.color
    }
}
