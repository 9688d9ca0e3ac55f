import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Bubbles

// The notice a conversation shows while the server link is offline.
NoticeBanner {
    objectName: "connectionBanner"
    text: L10n.text.bubbleNoConnection
    tone: KivoTone.Waiting
}
