import QtQuick
import Kivo.Theme
import Kivo.Components
import Kivo.Transfers

// One transfer of the transfers screen: its tile, title and status line; nothing once the
// transfer is gone. A tap opens its details; a secondary click (or the menu key) its menu.
KivoListRow {
    id: row

    property TransferServices services: null
    property string transferId: ""

    signal openRequested(string transferId)
    signal menuRequested(string transferId)

    objectName: "transferRow:" + transferId
    visible: item.present
    height: visible ? implicitHeight : 0
    title: item.title
    subtitle: item.subtitle
    subtitleTone: item.subtitleTone
    actionable: true
    onActivated: row.openRequested(row.transferId)

    Keys.onMenuPressed: row.menuRequested(row.transferId)

    TransferItem {
        id: item

        services: row.services
        transferId: row.transferId
    }

    leading: KivoFileTile {
        name: item.tileName
        progress: item.tile === TransferTile.MovingRing || item.tile === TransferTile.PausedRing ? item.fraction : undefined
        paused: item.tile === TransferTile.PausedRing
        overlay: item.tile === TransferTile.PausedRing ? pauseIcon : null
        glyph: item.tile === TransferTile.Check ? KivoGlyph.Check : item.tile === TransferTile.Clock ? KivoGlyph.Clock : undefined
        glyphColor: item.tile === TransferTile.Check ? KivoTheme.success : KivoTheme.warning
    }

    Component {
        id: pauseIcon

        KivoIcon {
            glyph: KivoGlyph.Pause
            size: 18
            color: KivoTheme.warning
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: row.menuRequested(row.transferId)
    }
}
