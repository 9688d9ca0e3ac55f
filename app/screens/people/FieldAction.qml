import QtQuick
import Kivo.Components
import Kivo.Theme

// The text action at the end of an input: muted grey in the action style, else the accent
// in the strong action style; disabled when not actionable.
KivoTappable {
    id: fieldAction

    property string text: ""
    property bool muted: false

    label: text
    alignment: Qt.AlignRight | Qt.AlignVCenter
    opacity: actionable ? 1 : 0.4

    Text {
        textFormat: Text.PlainText
        text: fieldAction.text
        font: fieldAction.muted ? KivoText.action.font : KivoText.actionStrong.font
        color: fieldAction.muted ? KivoTheme.mutedText : KivoTheme.accent
    }
}
