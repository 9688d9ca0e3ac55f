import QtQuick
import Kivo.L10n
import Kivo.Theme

// The product's name, centred, while the engine starts.
Rectangle {
    objectName: "splashScreen"
    color: KivoTheme.pageBackground

    Text {
        anchors.centerIn: parent
        textFormat: Text.PlainText
        font: KivoText.wordmark.font
        color: KivoText.wordmark.color
        text: L10n.text.splashWordmark
    }
}
