import QtQuick
import Palvero

// The picker's list: its rows tick and untick the peers chosen so far.
RowList {
    property var chosen: []
    signal toggled(string id, bool on)
}
