import QtQuick
import QtQuick.Shapes

// A rounded rectangle with its own radius per corner (the bubble of a message run).
Shape {
    id: shape
    property real tl: 14
    property real tr: 14
    property real br: 14
    property real bl: 14
    property color fill: "white"
    property color stroke: "transparent"
    property real strokeWidth: 0
    readonly property real o: strokeWidth / 2
    ShapePath {
        fillColor: shape.fill
        strokeColor: shape.strokeWidth > 0 ? shape.stroke : "transparent"
        strokeWidth: shape.strokeWidth
        startX: shape.o + shape.tl
        startY: shape.o
        PathLine { x: shape.width - shape.o - shape.tr; y: shape.o }
        PathArc { x: shape.width - shape.o; y: shape.o + shape.tr; radiusX: shape.tr; radiusY: shape.tr }
        PathLine { x: shape.width - shape.o; y: shape.height - shape.o - shape.br }
        PathArc { x: shape.width - shape.o - shape.br; y: shape.height - shape.o; radiusX: shape.br; radiusY: shape.br }
        PathLine { x: shape.o + shape.bl; y: shape.height - shape.o }
        PathArc { x: shape.o; y: shape.height - shape.o - shape.bl; radiusX: shape.bl; radiusY: shape.bl }
        PathLine { x: shape.o; y: shape.o + shape.tl }
        PathArc { x: shape.o + shape.tl; y: shape.o; radiusX: shape.tl; radiusY: shape.tl }
    }
}
