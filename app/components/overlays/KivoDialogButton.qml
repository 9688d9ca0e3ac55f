import QtQuick
import Kivo.Theme
import Kivo.Components

// One action of a dialog, on a KivoTappable named by its label: filled in the primary
// colours when primary, else a text button; 44 pixels tall, its label in the button style.
KivoTappable {
    id: button

    property bool primary: false
    property real maxWidth: 10000

    objectName: label
    focusRadius: height / 2

    Rectangle {
        readonly property real sides: button.primary ? 48 : 24

        width: Math.min(button.maxWidth, Math.max(44, text.implicitWidth + sides))
        height: 44
        radius: height / 2
        color: button.primary ? KivoTheme.primary : "transparent"

        Text {
            id: text

            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - parent.sides)
            elide: Text.ElideRight
            textFormat: Text.PlainText
            font: KivoText.button.font
            color: button.primary ? KivoTheme.onPrimary : KivoTheme.text
            text: button.label
            Accessible.ignored: true
        }
    }
}
