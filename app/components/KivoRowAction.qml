import QtQuick
import Kivo.Theme
import Kivo.Components

// A text action at the end of a row: the label in KivoText.action coloured by `tone`, in a
// tappable aligned to the end (at least 44 by 44); dimmed to 40% when not actionable.
//   label   the text (also the accessibility name)
//   actionable  false: disabled, drawn at 40%
//   tone    KivoTone, default Motion
KivoTappable {
    id: rowAction

    property int tone: KivoTone.Motion

    alignment: Qt.AlignRight | Qt.AlignVCenter
    opacity: actionable ? 1 : 0.4

    Text {
        textFormat: Text.PlainText
        text: rowAction.label
        font: KivoText.action.font
        color: KivoTheme.tone(rowAction.tone)
    }
}
