import QtQuick
import Kivo.Theme
import Kivo.Components

// A send waiting for Wi-Fi: no tap and no menu.
KivoListRow {
    id: row

    required property var modelData

    objectName: "pendingRow"
    title: modelData.title
    subtitle: modelData.subtitle
    subtitleTone: KivoTone.Waiting
    leading: KivoFileTile {
        glyph: KivoGlyph.Clock
        glyphColor: KivoTheme.warning
    }
}
