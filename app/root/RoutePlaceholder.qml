import QtQuick
import Kivo.Theme

// A screen that is not built yet: its route's name (which is its object name), and what
// it was opened with.
Rectangle {
    id: placeholder

    property string route
    property string detail

    objectName: route
    color: KivoTheme.pageBackground
    Accessible.name: route

    Column {
        anchors.centerIn: parent
        spacing: 8

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            textFormat: Text.PlainText
            font: KivoText.title.font
            color: KivoText.title.color
            text: placeholder.route
        }

        Text {
            objectName: "routeDetail"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: placeholder.detail !== ""
            textFormat: Text.PlainText
            font: KivoText.caption.font
            color: KivoText.caption.color
            text: placeholder.detail
        }
    }
}
