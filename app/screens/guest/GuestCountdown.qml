import QtQuick
import Kivo.Theme
import Kivo.Guest

// "<m:ss> left" until the link's end, rebuilt every second while it is shown; only this
// text is rebuilt by the tick.
Text {
    id: countdown

    required property GuestServices services
    // Bumped by the timer; each bump reads the clock again.
    property int tick: 0

    objectName: "guestCountdown"
    text: countdown.tick >= 0 && countdown.services.revision >= 0 ? countdown.services.countdownText() : ""
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    font: KivoText.mono.font
    lineHeight: KivoText.mono.lineHeight
    color: KivoTheme.mutedText
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Timer {
        interval: 1000
        repeat: true
        running: countdown.visible
        onTriggered: countdown.tick += 1
    }
}
