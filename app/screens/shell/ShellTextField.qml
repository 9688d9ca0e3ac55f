import QtQuick
import Kivo.Theme

// A one-line text input in a box at least 44 tall (0xFF131B2E, radius 12, hairline
// border), with its hint while empty; it takes the focus when it appears with `autofocus`.
Rectangle {
    id: field

    property alias text: input.text
    readonly property alias controller: input
    property string hint: ""
    property string label: ""
    property bool autofocus: false
    property var changed: null

    implicitWidth: 240
    implicitHeight: Math.max(44, input.implicitHeight + 20)
    color: KivoTheme.raisedSurface
    radius: 12
    border.width: 1
    border.color: KivoTheme.hairline

    TextInput {
        id: input

        objectName: "input"
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        verticalAlignment: TextInput.AlignVCenter
        clip: true
        font: KivoText.monoLarge.font
        color: KivoTheme.text
        selectionColor: KivoTheme.selection
        cursorDelegate: Rectangle { width: 2; color: KivoTheme.accent; visible: input.cursorVisible }
        Accessible.role: Accessible.EditableText
        Accessible.name: field.label
        onTextEdited: if (typeof field.changed === "function") field.changed(text)

        Text {
            anchors.fill: parent
            verticalAlignment: Text.AlignVCenter
            visible: input.text === ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font: KivoText.monoLarge.font
            color: KivoTheme.mutedText
            text: field.hint
        }
    }

    Component.onCompleted: if (field.autofocus) input.forceActiveFocus()
}
