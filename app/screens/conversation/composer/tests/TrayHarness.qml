import QtQuick
import Kivo.Composer
import Kivo.L10n

// The composer and its tray as a conversation wires them: every value from a real draft,
// every action back into it, the album and the drag state from the test.
Item {
    id: h

    required property var draft
    property bool connected: true
    property bool sharesAlbum: true
    property string albumName: ""
    property bool dragging: false
    property int attaches: 0
    property int sends: 0
    property int albumPicks: 0
    property int albumRemoves: 0
    property int clicksBeneath: 0
    property var files: ComposerRules.trayFiles(draft)

    Connections {
        target: h.draft
        function onChanged() {
            h.files = ComposerRules.trayFiles(h.draft);
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "#0B0F17"
    }

    MouseArea {
        objectName: "beneath"
        anchors.fill: parent
        onClicked: h.clicksBeneath++
    }

    Composer {
        id: composer

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        username: "ana"
        connected: h.connected
        canSend: !h.draft.hasInvalidName
        onAttachRequested: h.attaches++
        onHintActivated: h.attaches++
        onSendRequested: h.sends++
        tray: h.draft.fileCount > 0 ? trayComponent : null
    }

    Component {
        id: trayComponent

        ComposerTray {
            files: h.files
            onRemoveRequested: index => h.draft.removeAt(index)
            onRenameRequested: (index, stem) => h.draft.rename(index, stem)
            note: h.draft.note
            onNoteEdited: text => h.draft.setNote(text)
            albumName: h.albumName
            canPickAlbum: h.sharesAlbum
            onAlbumPickRequested: h.albumPicks++
            onAlbumRemoveRequested: h.albumRemoves++
        }
    }

    DropOverlay {
        visible: h.dragging
        anchors.fill: parent
        text: L10n.dropToSend("ana")
    }
}
