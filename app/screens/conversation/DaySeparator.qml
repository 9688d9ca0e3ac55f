import QtQuick
import Kivo.Theme

// A day pill of the timeline: the day's label, centred on a fully rounded pill.
Item {
    id: separator

    required property string text

    implicitHeight: pill.height
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Rectangle {
        id: pill

        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(label.implicitWidth + 24, separator.width)
        height: label.implicitHeight + 8
        radius: height / 2
        color: KivoTheme.raisedSurface

        Text {
            id: label

            objectName: "dayPill"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, separator.width - 24)
            elide: Text.ElideRight
            textFormat: Text.PlainText
            text: separator.text
            font: KivoText.micro.font
            color: KivoText.micro.color
        }
    }
}
