pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kivo.Theme

// A one-line text input in a box at least 44 tall (0xFF131B2E, radius 12, hairline
// border, in the accent while it has the focus): the `prefix`, the input taking the rest, then 12 pixels and `trailing`.
//   text         the text (alias of the input's)
//   controller   the TextInput itself: text, selection (select, selectAll), cursor
//   hint         shown in muted colour while empty
//   prefix       fixed text before the input (e.g. "@"), hidden from accessibility
//   trailing     an Item after the input, or null
//   edited(text)     emitted on edits
//   submitted(text)  emitted by the action key
//   readOnly     no editing; the text can still be selected and copied
//   autofocus    takes the focus when it appears
//   label        the input's accessibility name
//   inputAction  the action key: Qt.EnterKeyDefault, Qt.EnterKeyDone or Qt.EnterKeyGo
Rectangle {
    id: field

    property alias text: input.text
    readonly property alias controller: input
    property string hint: ""
    property string prefix: ""
    property Item trailing: null
    property bool readOnly: false
    property bool autofocus: false
    property string label: ""
    property int inputAction: Qt.EnterKeyDefault

    signal edited(string text)
    signal submitted(string text)

    implicitWidth: 240
    implicitHeight: Math.max(44, input.implicitHeight + 20)
    color: KivoTheme.raisedSurface
    radius: 12
    // The keyboard focus: a 2-pixel accent border.
    border.width: input.activeFocus ? 2 : 1
    border.color: input.activeFocus ? KivoTheme.accent : KivoTheme.hairline

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: field.trailing ? 8 : 14
        spacing: 0

        Text {
            objectName: "prefix"
            visible: field.prefix !== ""
            textFormat: Text.PlainText
            text: field.prefix
            font: KivoText.monoLarge.font
            color: KivoTheme.mutedText
            Accessible.ignored: true
        }

        TextInput {
            id: input
            objectName: "input"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            clip: true
            font: KivoText.monoLarge.font
            color: KivoTheme.text
            selectionColor: KivoTheme.selection
            selectedTextColor: KivoTheme.text
            selectByMouse: true
            activeFocusOnTab: true
            readOnly: field.readOnly
            inputMethodHints: Qt.ImhNoAutoUppercase
            EnterKey.type: field.inputAction
            Accessible.name: field.label
            cursorDelegate: Rectangle {
                width: 2
                color: KivoTheme.accent
                visible: input.cursorVisible
            }
            onTextEdited: field.edited(text)
            onAccepted: field.submitted(text)

            Text {
                objectName: "hint"
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: input.text === "" && input.preeditText === ""
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                text: field.hint
                font: KivoText.monoLarge.font
                color: KivoTheme.mutedText
                Accessible.ignored: true
            }
        }

        Item {
            objectName: "trailing"
            visible: field.trailing !== null
            Layout.leftMargin: 12
            implicitWidth: field.trailing ? field.trailing.implicitWidth : 0
            implicitHeight: field.trailing ? field.trailing.implicitHeight : 0
            data: field.trailing ? [field.trailing] : []
        }
    }

    Component.onCompleted: if (autofocus) input.forceActiveFocus()
}
