import QtQuick
import Kivo.Theme
import Kivo.Overlays

// A notice strip as wide as its parent (unless given a width): the text in the caption style coloured by the tone, on a
// faint red ground for the failed tone and a faint amber one otherwise; announced as a
// live region when it appears and when its text changes.
//
//   NoticeBanner { width: parent.width; text: L10n.keyChanged(peer); tone: KivoTone.Failed }
Rectangle {
    id: banner

    required property string text
    required property int tone

    objectName: "noticeBanner"
    width: parent ? parent.width : implicitWidth
    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.height + 16
    radius: 10
    color: tone === KivoTone.Failed ? "#1AFB7185" : "#1AFBBF24"

    Text {
        id: label

        objectName: "noticeText"
        x: 12
        y: 8
        width: banner.width - 24
        text: banner.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: KivoText.caption.font
        color: KivoTheme.tone(banner.tone)
        lineHeight: KivoText.caption.lineHeight
        Accessible.role: Accessible.AlertMessage
        Accessible.name: banner.text
        onTextChanged: KivoOverlays.announce(label)
        Component.onCompleted: KivoOverlays.announce(label)
    }
}
