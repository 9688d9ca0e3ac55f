import QtQuick
import Kivo.Navigation
import Kivo.Theme
import Kivo.Components
import Kivo.L10n

// The "New album" row: 44 high (inset 8 in the compact form), the plus glyph at 18 and,
// 12 pixels after it, "New album" in the muted colour.
KivoTappable {
    id: row

    property bool compact: false

    implicitWidth: 320
    implicitHeight: 44
    alignment: Qt.AlignLeft | Qt.AlignVCenter
    label: L10n.text.chatsNewAlbum

    Row {
        leftPadding: row.compact ? 8 : 0
        spacing: 12

        KivoIcon {
            anchors.verticalCenter: parent.verticalCenter
            glyph: KivoGlyph.Plus
            size: 18
            color: KivoTheme.mutedText
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            text: L10n.text.chatsNewAlbum
            font: KivoText.body.font
            color: KivoTheme.mutedText
        }
    }
}
