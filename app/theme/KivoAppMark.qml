import QtQuick
import Kivo.Theme

// The app mark: the swap glyph in the accent on a raised rounded square.
Rectangle {
    implicitWidth: 72
    implicitHeight: 72
    radius: 20
    color: KivoTheme.raisedSurface
    border.width: 1
    border.color: KivoTheme.hairline
    Accessible.ignored: true

    KivoIcon {
        anchors.centerIn: parent
        glyph: KivoGlyph.Swap
        size: 36
        color: KivoTheme.accent
    }
}
