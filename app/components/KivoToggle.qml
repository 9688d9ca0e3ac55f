import QtQuick
import Kivo.Theme
import Kivo.Components

// A switch: a 51 by 31 track with a 27-pixel knob inset 2. On: a 0xFF06B6D4 track and the
// knob at the end; off: a 0x29FFFFFF track and the knob at the start. It never changes
// `value` itself: a tap emits `changeRequested` with the opposite and the screen sets the new value.
//   value       the state shown
//   actionable  false: disabled (not dimmed)
//   label    accessibility name; announced as a switch with state `value`
KivoTappable {
    id: toggle

    property bool value: false

    signal changeRequested(bool value)

    toggled: value
    onActivated: toggle.changeRequested(!toggle.value)

    Rectangle {
        objectName: "track"
        width: 51
        height: 31
        radius: height / 2
        color: toggle.value ? KivoTheme.primary : KivoControls.toggleTrackOff

        Rectangle {
            objectName: "knob"
            width: 27
            height: 27
            radius: width / 2
            y: 2
            x: toggle.value ? parent.width - width - 2 : 2
            color: KivoTheme.text

            Behavior on x {
                NumberAnimation { duration: 150; easing.type: Easing.Linear }
            }
        }
    }
}
