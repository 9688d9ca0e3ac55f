import QtQuick
import Kivo.Overlays
import Kivo.Theme

// A text centred in the body style in red, announced when it appears or changes.
Text {
    id: line

    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    font: KivoText.body.font
    color: KivoTheme.danger
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    onTextChanged: if (line.text !== "" && line.visible) KivoOverlays.announce(line)
    Component.onCompleted: if (line.text !== "") KivoOverlays.announce(line)
}
