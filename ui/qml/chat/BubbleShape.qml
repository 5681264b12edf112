import QtQuick

// A rounded rectangle with its own radius per corner (the bubble of a message run). Built from
// plain rectangles: the software renderer draws a Shape that lies wholly outside its clip with no
// clip at all, which left bubbles painted over the header and the composer.
Item {
    id: shape
    property real tl: 14
    property real tr: 14
    property real br: 14
    property real bl: 14
    property color fill: "white"
    property color stroke: "transparent"
    property real strokeWidth: 0
    readonly property real big: Math.max(tl, tr, br, bl)

    // A corner with a smaller radius: the big corner's square, painted again by a rectangle of the
    // small radius whose other three corners fall outside the square's clip. The shape's values
    // are given to each corner, as an inline component cannot reach the shape's id.
    component Corner: Item {
        id: corner
        property real r
        property bool atRight: false
        property bool atBottom: false
        property real big
        property color fill
        property color stroke
        property real strokeWidth
        visible: r < big
        width: big
        height: big
        x: atRight ? parent.width - width : 0
        y: atBottom ? parent.height - height : 0
        clip: true
        Rectangle {
            width: corner.width * 2
            height: corner.height * 2
            x: corner.atRight ? -corner.width : 0
            y: corner.atBottom ? -corner.height : 0
            radius: corner.r
            color: corner.fill
            border.width: corner.strokeWidth
            border.color: corner.stroke
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: shape.big
        color: shape.fill
        border.width: shape.strokeWidth
        border.color: shape.stroke
    }
    Corner { r: shape.tl; big: shape.big; fill: shape.fill; stroke: shape.stroke; strokeWidth: shape.strokeWidth }
    Corner { r: shape.tr; atRight: true; big: shape.big; fill: shape.fill; stroke: shape.stroke; strokeWidth: shape.strokeWidth }
    Corner { r: shape.br; atRight: true; atBottom: true; big: shape.big; fill: shape.fill; stroke: shape.stroke; strokeWidth: shape.strokeWidth }
    Corner { r: shape.bl; atBottom: true; big: shape.big; fill: shape.fill; stroke: shape.stroke; strokeWidth: shape.strokeWidth }
}
