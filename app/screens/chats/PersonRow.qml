import QtQuick
import Kivo.Navigation
import Kivo.Theme
import Kivo.Components
import Kivo.L10n

// A person in an album sheet: 44 high and tappable as a whole (its ticked state given to
// accessibility as selected): the compact avatar, "@name" in the mono style and, when
// ticked, the check glyph in the accent colour at the end.
KivoTappable {
    id: row

    required property string username
    required property bool ticked

    objectName: "person:" + username
    implicitWidth: 320
    implicitHeight: 44
    alignment: Qt.AlignLeft | Qt.AlignVCenter
    label: L10n.handle(username)
    selected: ticked

    Item {
        width: row.width
        height: 44

        KivoAvatar {
            id: avatar
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            size: KivoAvatarSize.Compact
            username: row.username
        }
        Text {
            anchors.left: avatar.right
            anchors.leftMargin: 12
            anchors.right: check.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
            text: L10n.handle(row.username)
            font: KivoText.mono.font
            color: KivoText.mono.color
        }
        KivoIcon {
            id: check
            objectName: "tick"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: row.ticked
            glyph: KivoGlyph.Check
            size: 18
            color: KivoTheme.accent
        }
    }
}
