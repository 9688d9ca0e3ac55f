import QtQuick
import Kivo.Theme
import Kivo.Components

// A round glyph button inside a 44 by 44 target: the glyph at 18 on a circle of
// `diameter`; dimmed to 40% when not actionable.
//   glyph       a KivoGlyph
//   label       accessibility name
//   actionable  false: disabled, drawn at 40%
//   primary     0xFF06B6D4 circle with a 0xFF06222A glyph; else `background` with a 0xFFF1F5F9 glyph
//   diameter    36 (default) or 32
//   background  0xFF131B2E (default) or 0xFF1E293B
KivoTappable {
    id: button

    property int glyph: KivoGlyph.Plus
    property bool primary: false
    property real diameter: 36
    property color background: KivoTheme.raisedSurface

    opacity: actionable ? 1 : 0.4
    focusRadius: Math.min(width, height) / 2

    Rectangle {
        objectName: "circle"
        width: button.diameter
        height: button.diameter
        radius: width / 2
        color: button.primary ? KivoTheme.primary : button.background

        KivoIcon {
            anchors.centerIn: parent
            size: 18
            glyph: button.glyph
            color: button.primary ? KivoTheme.onPrimary : KivoTheme.text
        }
    }
}
