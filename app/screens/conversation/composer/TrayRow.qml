pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components

// One picked file in the tray, 44 high: the file glyph, the name (a tap renames it), the
// size and the remove button; while renaming, or while its name has a problem, the stem
// input with the fixed extension beside it, and under a problem its caption.
Item {
    id: row

    required property int index
    required property string displayName
    required property real size
    required property string path
    required property string stem
    required property string extension
    required property string problem
    required property string problemText
    // The only state of the tray: whether this row is being renamed.
    property bool editing: false
    readonly property bool editForm: editing || problem !== ""

    signal removeRequested(int index)
    signal renameRequested(int index, string stem)

    function startEdit() {
        stemInput.text = row.stem;
        row.editing = true;
        stemInput.select(0, stemInput.text.length);
        stemInput.forceActiveFocus();
    }

    function commit() {
        if (row.problem !== "")
            return;
        row.editing = false;
        stemInput.focus = false;
    }

    objectName: "trayRow:" + path
    implicitHeight: 44 + (caption.visible ? caption.implicitHeight + 4 : 0)

    Item {
        id: line

        width: row.width
        height: 44

        KivoIcon {
            id: fileGlyph

            x: 4
            anchors.verticalCenter: parent.verticalCenter
            glyph: KivoGlyph.File
            size: 18
            color: KivoTheme.mutedText
        }

        Item {
            id: nameArea

            anchors.left: fileGlyph.right
            anchors.leftMargin: 10
            anchors.right: sizeText.left
            anchors.rightMargin: 8
            height: parent.height

            KivoTappable {
                objectName: "renameName"
                visible: !row.editForm
                width: nameArea.width
                height: nameArea.height
                alignment: Qt.AlignLeft | Qt.AlignVCenter
                label: L10n.renameFile(row.displayName)
                onActivated: row.startEdit()

                MiddleEllipsisText {
                    objectName: "shownName"
                    width: nameArea.width
                    text: row.displayName
                    font: KivoText.body.font
                    color: KivoTheme.text
                }
            }

            TextInput {
                id: stemInput

                objectName: "stemInput"
                visible: row.editForm
                anchors.left: parent.left
                anchors.right: extensionText.visible ? extensionText.left : parent.right
                anchors.verticalCenter: parent.verticalCenter
                clip: true
                font: KivoText.body.font
                color: KivoTheme.text
                selectionColor: KivoTheme.selection
                selectedTextColor: KivoTheme.text
                selectByMouse: true
                EnterKey.type: Qt.EnterKeyDone
                Accessible.role: Accessible.EditableText
                Accessible.name: L10n.fileNameField(row.displayName)
                cursorDelegate: Rectangle {
                    width: 2
                    color: KivoTheme.accent
                    visible: stemInput.cursorVisible
                }
                Component.onCompleted: text = row.stem
                onTextEdited: row.renameRequested(row.index, text)
                onAccepted: row.commit()
                onActiveFocusChanged: {
                    if (!activeFocus && row.editing && row.problem === "")
                        row.editing = false;
                }
            }

            Text {
                id: extensionText

                objectName: "fixedExtension"
                visible: row.editForm && row.extension !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, nameArea.width / 2)
                textFormat: Text.PlainText
                text: row.extension
                font: KivoText.mono.font
                color: KivoTheme.mutedText
                elide: Text.ElideMiddle
                Accessible.role: Accessible.StaticText
                Accessible.name: L10n.fileExtensionFixed(row.extension)
            }
        }

        Text {
            id: sizeText

            objectName: "fileSize"
            anchors.right: removeButton.left
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            text: L10n.formatBytes(row.size)
            font: KivoText.monoSmall.font
            color: KivoText.monoSmall.color
        }

        KivoTappable {
            id: removeButton

            objectName: "removeFile"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            label: L10n.removeFile(row.displayName)
            onActivated: row.removeRequested(row.index)

            KivoIcon {
                glyph: KivoGlyph.Close
                size: 18
                color: KivoTheme.mutedText
            }
        }
    }

    Text {
        id: caption

        objectName: "nameProblem"
        visible: row.problem !== ""
        x: 32
        y: 44
        width: row.width - 32
        textFormat: Text.PlainText
        text: row.problemText
        font: KivoText.caption.font
        color: KivoTheme.danger
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
