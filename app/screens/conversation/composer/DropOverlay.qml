import QtQuick
import Kivo.Theme
import Kivo.Composer

// The layer over a conversation while files are dragged over it: a dark fill, a dashed
// frame 16 in, and the text centred in the accent colour. It takes no pointer input (the
// conversation's drop area lies beneath) and is announced as a live region.
//   text  what to show ("Drop to send to @ana")
Rectangle {
    id: overlay

    required property string text

    objectName: "dropOverlay"
    color: "#D90B0F17"
    Accessible.role: Accessible.AlertMessage
    Accessible.name: overlay.text

    DashedFrame {
        objectName: "dashedFrame"
        anchors.fill: parent
        anchors.margins: 16

        Text {
            objectName: "dropText"
            anchors.fill: parent
            anchors.margins: 16
            textFormat: Text.PlainText
            text: overlay.text
            font: KivoText.bodyStrong.font
            color: KivoTheme.accent
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            Accessible.ignored: true
        }
    }
}
