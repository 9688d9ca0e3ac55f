import QtQuick
import Kivo.Theme
import Kivo.Components

// A 7-pixel presence dot, hidden from accessibility (the text beside it says the state).
//   presence  Presence.Online (0xFF34D399) or Presence.Offline (0xFF8492A6)
//   colour    a colour that replaces the presence colour, or undefined
Rectangle {
    id: dot

    property int presence: Presence.Offline
    property var colour: undefined

    implicitWidth: 7
    implicitHeight: 7
    radius: width / 2
    color: colour !== undefined && colour !== null ? colour
        : presence === Presence.Online ? KivoTheme.success : KivoTheme.mutedText
    Accessible.ignored: true
}
