import QtQuick
import Kivo.Theme
import Kivo.Components

// A send waiting for Wi-Fi: no tap and no menu.
KivoListRow {
    id: row

    objectName: "pendingRow"
    subtitleTone: KivoTone.Waiting
    leading: KivoFileTile {
        glyph: KivoGlyph.Clock
        glyphColor: KivoTheme.warning
    }
}
