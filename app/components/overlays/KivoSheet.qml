import QtQuick
import Kivo.Theme
import Kivo.Overlays

// The standard body of a sheet: a full-width panel with its top corners rounded, a drag
// handle and the children one under another, each stretched to the panel's width with 14
// pixels before it. Its controls close the sheet with route.close(value).
//
//   KivoSheet { id: sheet; SecondaryButton { label: "Done"; onActivated: sheet.route.close() } }
Item {
    id: sheet

    // Set by KivoOverlays.showKivoSheet.
    property OverlayRoute route: null
    default property alias content: column.data

    objectName: "kivoSheet"
    implicitHeight: column.y + column.implicitHeight + 20
    clip: true

    // The hairline along the top edge: one pixel of the panel's outline above its fill.
    Rectangle {
        width: parent.width
        height: parent.height + 22
        radius: 22
        color: KivoTheme.hairline
    }
    Rectangle {
        y: 1
        width: parent.width
        height: parent.height + 22
        radius: 22
        color: KivoTheme.raisedSurface
    }

    Rectangle {
        objectName: "sheetHandle"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 10
        width: 36
        height: 4
        radius: 2
        color: Qt.rgba(1, 1, 1, 0x33 / 255)
        Accessible.ignored: true
    }

    Column {
        id: column

        x: 18
        y: 10 + 4 + 14
        width: sheet.width - 36
        spacing: 14

        onChildrenChanged: {
            for (let i = 0; i < children.length; ++i)
                children[i].width = Qt.binding(() => column.width);
        }
    }
}
