import QtQuick
import Kivo.Components
import Kivo.Theme

// The sidebar's row of the user: "@" and the username in the mono style, after a compact
// avatar of the username.
KivoListRow {
    id: row

    property string username: ""

    objectName: "_YouRow"
    compact: true
    mono: true
    titleTone: KivoTone.High
    leading: KivoAvatar {
        size: KivoAvatarSize.Compact
        username: row.username
    }
}
