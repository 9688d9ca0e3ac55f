import QtQuick
import Kivo.Theme

// A round glyph button in a 44 by 44 target: the glyph at 18 on a circle of `diameter`,
// dimmed without an action; Enter and Space run it.
Item {
    id: button

    property int glyph: KivoGlyph.Plus
    property string label: ""
    property var action: null
    property bool primary: false
    property real diameter: 36
    property color background: KivoTheme.raisedSurface
    readonly property bool hasAction: typeof action === "function"

    implicitWidth: Math.max(44, diameter)
    implicitHeight: Math.max(44, diameter)
    enabled: hasAction
    activeFocusOnTab: hasAction
    opacity: hasAction ? 1 : 0.4

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.focusable: hasAction
    Accessible.onPressAction: if (button.hasAction) button.action()
    Keys.onReturnPressed: if (button.hasAction) button.action()
    Keys.onEnterPressed: if (button.hasAction) button.action()
    Keys.onSpacePressed: if (button.hasAction) button.action()

    Rectangle {
        anchors.centerIn: parent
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

    MouseArea {
        anchors.fill: parent
        enabled: button.hasAction
        cursorShape: Qt.PointingHandCursor
        onClicked: button.action()
    }
}
