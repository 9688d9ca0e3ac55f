import QtQuick
import Kivo.Components
import Kivo.Navigation
import Kivo.Shell
import Kivo.Theme

// The sidebar's transfers row: the swap glyph and the summary of the transfer list
// ("No transfers", "2 waiting", "1 active · 1.5 MB/s").
KivoListRow {
    id: row

    required property EngineScope scope

    objectName: "_TransfersSummaryRow"
    compact: true
    titleTone: KivoTone.Muted
    title: summary.title
    leading: KivoIcon {
        glyph: KivoGlyph.Swap
        size: 18
        color: KivoTheme.mutedText
    }

    TransfersSummary {
        id: summary

        scope: row.scope
    }
}
