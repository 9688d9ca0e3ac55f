import QtQuick
import Kivo.Theme

// One action of a dialog: filled in the primary colours when primary, else a text button;
// at least 44 by 44, run by a tap, Enter or Space, announced as a button named by its label.
Item {
    id: button

    property string label
    property bool primary: false
    property real maxWidth: 10000

    signal activated()

    objectName: label
    implicitWidth: Math.min(maxWidth, Math.max(44, text.implicitWidth + (primary ? 48 : 24)))
    implicitHeight: Math.max(44, text.implicitHeight + 20)
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.focusable: true
    Accessible.onPressAction: button.activated()

    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true;
            if (!event.isAutoRepeat)
                button.activated();
        }
    }

    Rectangle {
        anchors.fill: parent
        visible: button.primary
        radius: height / 2
        color: KivoTheme.primary
    }

    Rectangle {
        anchors.fill: parent
        visible: button.activeFocus
        radius: height / 2
        color: KivoTheme.hairline
    }

    Text {
        id: text

        anchors.centerIn: parent
        width: Math.min(implicitWidth, button.width - (button.primary ? 48 : 24))
        elide: Text.ElideRight
        textFormat: Text.PlainText
        font: KivoText.button.font
        color: button.primary ? KivoTheme.onPrimary : KivoTheme.text
        text: button.label
        Accessible.ignored: true
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.activated()
    }
}
