import QtQuick
import QtQuick.Shapes

// Rounds the corners of what lies beneath by painting them over in the colour around it: the
// shipped Qt has no mask effect, and pictures have no radius of their own.
Shape {
    id: mask
    property real radius: 8
    property color color: "white"
    ShapePath {
        fillColor: mask.color
        strokeColor: "transparent"
        fillRule: ShapePath.OddEvenFill
        // The whole area, then the rounded rectangle inside it: only the corners remain filled.
        startX: 0
        startY: 0
        PathLine { x: mask.width; y: 0 }
        PathLine { x: mask.width; y: mask.height }
        PathLine { x: 0; y: mask.height }
        PathLine { x: 0; y: 0 }
        PathMove { x: mask.radius; y: 0 }
        PathLine { x: mask.width - mask.radius; y: 0 }
        PathArc { x: mask.width; y: mask.radius; radiusX: mask.radius; radiusY: mask.radius }
        PathLine { x: mask.width; y: mask.height - mask.radius }
        PathArc { x: mask.width - mask.radius; y: mask.height; radiusX: mask.radius; radiusY: mask.radius }
        PathLine { x: mask.radius; y: mask.height }
        PathArc { x: 0; y: mask.height - mask.radius; radiusX: mask.radius; radiusY: mask.radius }
        PathLine { x: 0; y: mask.radius }
        PathArc { x: mask.radius; y: 0; radiusX: mask.radius; radiusY: mask.radius }
    }
}
