import QtQuick
import QtQuick.Templates as T
import Palvero

// The hover and press tint of a row in settings, lists and dialogs. Plain, because the style's
// ripple is drawn unclipped under the software renderer and leaves a large grey circle behind.
Rectangle {
    property T.AbstractButton control
    radius: 8
    color: Theme.onSurface
    opacity: !control || !control.enabled ? 0 : control.down ? 0.12 : (control.hovered || control.visualFocus ? 0.06 : 0)
}
