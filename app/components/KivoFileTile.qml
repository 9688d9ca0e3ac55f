import QtQuick
import Kivo.Theme
import Kivo.Components

// One file as a 50 by 50 tile: its extension label, a glyph or an overlay, and while the
// file moves or is paused a progress ring around it. Hidden from accessibility; the row
// or bubble around it speaks for it (a ring's value: L10n.percent(KivoTile.percentValue(p))).
Item {
    id: tile

    property string name: ""
    // The ring's fraction; undefined (the default): no ring.
    property var progress: undefined
    // An amber ring instead of a cyan one.
    property bool paused: false
    // Shown instead of the glyph and the label, e.g. a KivoIcon.
    property Component overlay: null
    // A KivoGlyph shown instead of the label; undefined (the default): none.
    property var glyph: undefined
    property color glyphColor: KivoTheme.mutedText

    readonly property bool hasRing: typeof progress === "number"
    readonly property int content: KivoTile.content(overlay !== null, glyph !== undefined, name)

    implicitWidth: 50
    implicitHeight: 50
    Accessible.ignored: true

    KivoRing {
        objectName: "ring"
        anchors.fill: parent
        visible: tile.hasRing
        progress: tile.hasRing ? tile.progress : 0
        paused: tile.paused
    }

    Rectangle {
        objectName: "plate"
        anchors.centerIn: parent
        width: tile.hasRing ? 40 : 44
        height: width
        radius: tile.hasRing ? width / 2 : 11
        color: KivoTile.background
        clip: true

        Loader {
            objectName: "overlay"
            anchors.centerIn: parent
            active: tile.content === KivoTileContent.Overlay
            sourceComponent: tile.overlay
        }

        KivoIcon {
            objectName: "glyph"
            anchors.centerIn: parent
            visible: tile.content === KivoTileContent.Glyph || tile.content === KivoTileContent.FileGlyph
            glyph: tile.content === KivoTileContent.Glyph ? tile.glyph : KivoGlyph.File
            color: tile.content === KivoTileContent.Glyph ? tile.glyphColor : KivoTheme.mutedText
            size: 18
        }

        Text {
            objectName: "label"
            anchors.centerIn: parent
            visible: tile.content === KivoTileContent.Label
            text: visible ? KivoTile.extensionLabel(tile.name) : ""
            textFormat: Text.PlainText
            font: KivoText.extension.font
            color: KivoText.extension.color
            lineHeight: KivoText.extension.lineHeight
            maximumLineCount: 1
        }
    }
}
