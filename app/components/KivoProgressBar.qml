import QtQuick
import Kivo.Theme
import Kivo.Components

// A bar 4 pixels tall with rounded ends: a 0x17FFFFFF track filled from the start over
// the clamped fraction, amber while `waiting`, else 0xFF06B6D4. Announced as a progress
// bar named by its percent ("42%").
//   value    a real number; outside 0..1 it is clamped
//   waiting  the waiting colour (screens set it while paused)
Item {
    id: bar

    property real value: 0
    property bool waiting: false

    readonly property real fraction: KivoControls.progressFraction(value)
    readonly property string percent: KivoControls.progressPercent(value)

    implicitWidth: 120
    implicitHeight: 4
    Accessible.role: Accessible.ProgressBar
    Accessible.name: percent

    Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: height / 2
        color: KivoControls.progressTrack
    }

    Rectangle {
        objectName: "fill"
        width: bar.width * bar.fraction
        height: parent.height
        visible: width > 0
        radius: height / 2
        color: bar.waiting ? KivoTheme.warning : KivoTheme.primary
    }
}
