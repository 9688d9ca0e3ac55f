import QtQuick
import Kivo.Theme
import Kivo.Components

// The primary pill button: 0xFF06B6D4 with its label in 0xFF06222A.
//   label   the text (also the accessibility name)
//   actionable  false: disabled, its fill drawn at 40%; activated() on a tap
PillButton {
    background: KivoTheme.primary
    foreground: KivoTheme.onPrimary
}
