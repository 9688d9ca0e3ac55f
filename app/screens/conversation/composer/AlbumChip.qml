import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components

// The album of the next send, as a rounded chip at most 180 wide: "Add to album" (muted,
// faint border) without one, "Album: <name>" (accent) and a remove glyph with one.
//   albumName     "" for none
//   canPick       an album can be picked: the label emits pickRequested()
//   removeRequested()  the remove glyph
Item {
    id: chip

    property string albumName: ""
    property bool canPick: false
    readonly property bool hasAlbum: albumName !== ""
    readonly property string labelText: hasAlbum ? L10n.albumChip(albumName) : L10n.text.composerAddToAlbum

    signal pickRequested()
    signal removeRequested()

    implicitWidth: frame.width
    implicitHeight: 28

    Rectangle {
        id: frame

        objectName: "albumChipFrame"
        width: 12 + label.width + (chip.hasAlbum ? 28 : 12)
        height: 28
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: chip.hasAlbum ? KivoTheme.accent : KivoTheme.hairline

        KivoTappable {
            id: pick

            objectName: "albumChipLabel"
            x: 12
            width: label.width
            height: frame.height
            label: chip.labelText
            actionable: chip.canPick
            onActivated: chip.pickRequested()

            Text {
                id: label

                width: Math.min(implicitWidth, chip.hasAlbum ? 180 - 40 : 180 - 24)
                textFormat: Text.PlainText
                text: chip.labelText
                font: KivoText.pill.font
                color: chip.hasAlbum ? KivoTheme.accent : KivoTheme.mutedText
                elide: Text.ElideRight
                maximumLineCount: 1
                wrapMode: Text.NoWrap
            }
        }

        KivoTappable {
            id: remove

            objectName: "albumChipRemove"
            visible: chip.hasAlbum
            anchors.right: parent.right
            anchors.rightMargin: 4
            width: 22
            height: frame.height
            label: L10n.text.composerRemoveAlbum
            actionable: chip.hasAlbum
            onActivated: chip.removeRequested()

            KivoIcon {
                glyph: KivoGlyph.Close
                size: 18
                color: KivoTheme.accent
            }
        }
    }
}
