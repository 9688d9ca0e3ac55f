import QtQuick
import QtQuick.Controls
import Kivo.Theme
import Kivo.Overlays

// The modal bottom sheet that KivoOverlays.showKivoSheet opens around a body. Dismissible:
// a tap outside, a downward drag and Escape close it; not dismissible: none of them does.
Drawer {
    id: popup

    required property OverlayRoute route
    property bool dismissible: true
    property Item body: null

    objectName: "kivoSheetPopup"
    edge: Qt.BottomEdge
    modal: true
    focus: true
    interactive: dismissible
    dragMargin: 0
    closePolicy: dismissible ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
    width: parent ? parent.width : 0
    height: Math.min(body ? body.implicitHeight : 0, parent ? parent.height : 0)
    padding: 0
    topPadding: 0
    bottomPadding: 0
    leftPadding: 0
    rightPadding: 0
    background: Item {}
    contentItem: body
    Overlay.modal: Rectangle { color: KivoTheme.scrim }
}
