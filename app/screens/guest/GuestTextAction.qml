import QtQuick
import Kivo.Theme
import Kivo.Components

// A centred tappable text in the action style: "Try again", "Stop".
Item {
    id: textAction

    required property string label
    property color color: KivoTheme.accent

    signal activated()

    implicitHeight: tap.implicitHeight

    KivoTappable {
        id: tap

        objectName: "guestAction:" + textAction.label
        anchors.horizontalCenter: parent.horizontalCenter
        label: textAction.label
        onActivated: textAction.activated()

        Text {
            text: textAction.label
            textFormat: Text.PlainText
            font: KivoText.action.font
            color: textAction.color
        }
    }
}
