import QtQuick
import Kivo.Theme
import Kivo.Components

// The secondary pill button: 0xFF1E293B with its label in 0xFFF1F5F9.
//   label   the text (also the accessibility name)
//   actionable  false: disabled, its fill drawn at 40%; activated() on a tap
PillButton {
    background: KivoTheme.overlaySurface
    foreground: KivoTheme.text
}
