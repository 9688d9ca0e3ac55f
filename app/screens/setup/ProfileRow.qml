import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components

// The profile row of the you screen: the avatar, "@<username>" above the subtitle, and
// "Show code" at the end.
Item {
    id: row

    property string username: ""
    property string subtitle: ""

    signal showCodeRequested()

    implicitHeight: Math.max(avatar.height, texts.height) + 24

    KivoAvatar {
        id: avatar

        x: 16
        anchors.verticalCenter: parent.verticalCenter
        username: row.username
        size: KivoAvatarSize.Large
    }

    Column {
        id: texts

        anchors.verticalCenter: parent.verticalCenter
        x: avatar.x + avatar.width + 12
        width: code.x - x - 12
        spacing: 2

        Text {
            objectName: "profileName"
            width: parent.width
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
            text: L10n.handle(row.username)
            font.family: KivoText.monoLarge.font.family
            font.pixelSize: 17
            font.weight: 500
            color: KivoText.monoLarge.color
        }

        Text {
            objectName: "profileSubtitle"
            width: parent.width
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
            text: row.subtitle
            font: KivoText.caption.font
            color: KivoText.caption.color
        }
    }

    KivoTappable {
        id: code

        objectName: "showCode"
        anchors.verticalCenter: parent.verticalCenter
        x: row.width - width - 8
        label: L10n.text.youShowCode
        onActivated: row.showCodeRequested()

        Row {
            spacing: 6

            KivoIcon {
                anchors.verticalCenter: parent.verticalCenter
                glyph: KivoGlyph.Qr
                size: 18
                color: KivoTheme.accent
            }

            Text {
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                text: L10n.text.youShowCode
                font: KivoText.action.font
                color: KivoTheme.accent
            }
        }
    }
}
