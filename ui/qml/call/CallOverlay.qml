import QtQuick
import Palvero
import QtQuick.Controls

// The call above every page and dialog: the incoming card at the top right while a call rings,
// the stage over the whole window while one is placed or runs. A popup of its own, so it takes
// clicks even while a modal dialog is open, and covers nothing but itself. It shows App.calls;
// the card and the stage read App.calls themselves, so the stage has its controller as it is made
// (it hands the controller its video views then).
Popup {
    id: overlay
    objectName: "callOverlay"
    readonly property CallController controller: App.calls
    property Dialogs dialogs: null
    readonly property string view: controller ? controller.view : ""
    parent: Overlay.overlay
    visible: view !== ""
    modal: false
    closePolicy: Popup.NoAutoClose
    padding: 0
    margins: 0
    z: 1000
    // Shown at once and whole: the style's fade would leave the stage see-through.
    enter: Transition {}
    exit: Transition {}
    opacity: 1
    background: null
    x: view === "incoming" ? parent.width - width - 20 : 0
    y: view === "incoming" ? 20 : 0
    width: view === "incoming" ? Math.min(320, parent.width - 40) : parent.width
    height: view === "incoming" ? cardLoader.implicitHeight : parent.height

    // Held here, not written in place: the deferred contentItem may carry no ids.
    contentItem: overlay.layers
    readonly property Item layers: Item {
        Loader {
            id: cardLoader
            active: overlay.view === "incoming"
            width: parent.width
            sourceComponent: IncomingCard { controller: App.calls }
        }
        // Only asked for on a click, so it may come once the card is made.
        Binding { target: cardLoader.item; property: "dialogs"; value: overlay.dialogs }
        Loader {
            anchors.fill: parent
            active: overlay.view === "stage"
            sourceComponent: CallStage { controller: App.calls }
        }
    }
}
