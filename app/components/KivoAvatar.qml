import QtQuick
import Kivo.Theme
import Kivo.Components

// A square of the size's diameter, hidden from accessibility. With a glyph: a rounded
// square (radius 10, 0xFF1E293B) with the glyph at 18 in 0xFF8492A6; otherwise a circle in
// the username's tint with its initial (KivoControls.initialOf, tintOf).
//   username  text without "@" (a leading "@" and spaces are ignored); "" counts as empty
//   glyph     a KivoGlyph, or undefined; wins over the username
//   size      KivoAvatarSize: Compact 28, Regular 36, Header 32, Row 48, Large 64
Item {
    id: avatar

    property string username: ""
    property var glyph: undefined
    property int size: KivoAvatarSize.Regular

    readonly property bool hasGlyph: glyph !== undefined && glyph !== null
    readonly property real diameter: KivoControls.avatarDiameter(size)
    readonly property var initialStyle: size === KivoAvatarSize.Compact ? KivoText.avatarSmall
        : size === KivoAvatarSize.Row ? KivoText.avatarRow
        : size === KivoAvatarSize.Large ? KivoText.avatarLarge
        : KivoText.avatar

    implicitWidth: diameter
    implicitHeight: diameter
    Accessible.ignored: true

    Rectangle {
        objectName: "glyphSquare"
        anchors.fill: parent
        visible: avatar.hasGlyph
        radius: 10
        color: KivoTheme.overlaySurface

        KivoIcon {
            anchors.centerIn: parent
            glyph: avatar.hasGlyph ? avatar.glyph : KivoGlyph.User
            size: 18
            color: KivoTheme.mutedText
        }
    }

    Rectangle {
        objectName: "tint"
        anchors.fill: parent
        visible: !avatar.hasGlyph
        radius: width / 2
        color: KivoControls.tintOf(avatar.username)

        Text {
            objectName: "initial"
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: avatar.hasGlyph ? "" : KivoControls.initialOf(avatar.username)
            font: avatar.initialStyle.font
            color: KivoTheme.text
            Accessible.ignored: true
        }
    }
}
