import QtQuick
import Kivo.Theme

// A compact (28-pixel) round avatar with the username's first letter; hidden from
// accessibility.
Rectangle {
    id: avatar

    property string username: ""

    implicitWidth: 28
    implicitHeight: 28
    radius: 14
    color: KivoTheme.overlaySurface
    Accessible.ignored: true

    Text {
        anchors.centerIn: parent
        textFormat: Text.PlainText
        font: KivoText.avatarSmall.font
        color: KivoTheme.text
        text: avatar.username.length > 0 ? avatar.username.charAt(0).toUpperCase() : ""
    }
}
