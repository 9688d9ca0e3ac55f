import QtQuick
import Kivo.Components
import Kivo.L10n
import Kivo.Theme

// A screen that is not built yet: its type's name, what it was given, and a "Back"
// control when it has a close action.
Rectangle {
    id: placeholder

    property string title: ""
    property string detail: ""
    property var closeAction: null

    color: KivoTheme.pageBackground
    Accessible.name: title

    IconCircleButton {
        objectName: "close"
        visible: typeof placeholder.closeAction === "function"
        x: 8
        y: 8
        glyph: KivoGlyph.Back
        label: L10n.text.back
        background: KivoTheme.pageBackground
        action: visible ? placeholder.closeAction : null
    }

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 420)
        spacing: 8

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
            font: KivoText.title.font
            color: KivoText.title.color
            text: placeholder.title
        }

        Text {
            objectName: "screenDetail"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideMiddle
            visible: placeholder.detail !== ""
            textFormat: Text.PlainText
            font: KivoText.caption.font
            color: KivoText.caption.color
            text: placeholder.detail
        }
    }
}
