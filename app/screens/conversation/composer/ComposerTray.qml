pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kivo.Theme
import Kivo.L10n
import Kivo.Composer

// The files picked for the next send, above the composer bar: one row per file (rename,
// remove), then the note box with the note input, the album chip and the note counter. It
// keeps no state but the editing of a row; the conversation passes every value and handles
// its signals.
//   files                    a list of TrayFile (displayName, size, path, stem, extension, problem)
//   removeRequested(index)   a row's remove button
//   renameRequested(index, stem)  on every change of a stem input
//   note                     the note
//   noteEdited(text)         on every edit, with the cut text
//   albumName                the album's name, or "" for none
//   canPickAlbum             an album is shared with the person: the chip emits albumPickRequested()
//   albumRemoveRequested()   the chip's remove glyph
Column {
    id: tray

    required property var files
    property string note: ""
    property string albumName: ""
    property bool canPickAlbum: false
    readonly property int noteLimit: ComposerRules.noteLimit
    readonly property int counterThreshold: ComposerRules.counterThreshold
    readonly property alias noteInput: noteInput

    signal removeRequested(int index)
    signal renameRequested(int index, string stem)
    signal noteEdited(string text)
    signal albumPickRequested()
    signal albumRemoveRequested()

    objectName: "composerTray"
    spacing: 0

    TrayFileModel {
        id: rows

        files: tray.files
    }

    RuneLimitFormatter {
        id: noteCap

        limit: tray.noteLimit
    }

    // The rows in a Repeater: no current item to take the focus from a row being renamed.
    Flickable {
        id: list

        objectName: "trayFiles"
        width: tray.width
        height: Math.min(rowColumn.implicitHeight, 168)
        contentWidth: width
        contentHeight: rowColumn.implicitHeight
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: rowColumn

            width: list.width

            Repeater {
                model: rows

                TrayRow {
                    width: rowColumn.width
                    onRemoveRequested: index => tray.removeRequested(index)
                    onRenameRequested: (index, stem) => tray.renameRequested(index, stem)
                }
            }
        }
    }

    Item {
        width: 1
        height: 4
    }

    Rectangle {
        id: noteBox

        objectName: "noteBox"
        width: tray.width
        implicitHeight: Math.max(noteRow.implicitHeight, 26) + 18
        color: KivoTheme.raisedSurface
        radius: 12

        RowLayout {
            id: noteRow

            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 9
            anchors.bottomMargin: 9
            spacing: 0

            TextInput {
                id: noteInput

                objectName: "noteInput"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                clip: true
                font: KivoText.body.font
                color: KivoTheme.text
                selectionColor: KivoTheme.selection
                selectedTextColor: KivoTheme.text
                selectByMouse: true
                EnterKey.type: Qt.EnterKeyDone
                Accessible.role: Accessible.EditableText
                Accessible.name: L10n.text.composerNoteHint
                cursorDelegate: Rectangle {
                    width: 2
                    color: KivoTheme.accent
                    visible: noteInput.cursorVisible
                }
                Component.onCompleted: text = tray.note
                onTextEdited: {
                    noteCap.apply(noteInput);
                    tray.noteEdited(noteInput.text);
                }

                Connections {
                    target: tray
                    function onNoteChanged() {
                        if (noteInput.text !== tray.note)
                            noteInput.text = tray.note;
                    }
                }

                Text {
                    objectName: "noteHint"
                    anchors.fill: parent
                    verticalAlignment: Text.AlignVCenter
                    visible: noteInput.text === "" && noteInput.preeditText === ""
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    text: L10n.text.composerNoteHint
                    font: KivoText.body.font
                    color: KivoTheme.mutedText
                    Accessible.ignored: true
                }
            }

            AlbumChip {
                objectName: "albumChip"
                visible: tray.canPickAlbum || tray.albumName !== ""
                Layout.leftMargin: 8
                Layout.alignment: Qt.AlignVCenter
                albumName: tray.albumName
                canPick: tray.canPickAlbum
                onPickRequested: tray.albumPickRequested()
                onRemoveRequested: tray.albumRemoveRequested()
            }

            Text {
                id: counter

                objectName: "noteCounter"
                visible: text !== ""
                Layout.leftMargin: 8
                Layout.alignment: Qt.AlignVCenter
                textFormat: Text.PlainText
                text: ComposerRules.counterText(noteInput.text)
                font: KivoText.monoSmall.font
                color: KivoText.monoSmall.color
            }
        }
    }
}
