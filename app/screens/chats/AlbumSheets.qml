pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Overlays

// Opens the album sheets over a context item: the menu (whose pin and leave run through
// this object's calls, so a failure is toasted only while the opener still exists), the
// new album, the people and the rename sheets, and the album picker.
QtObject {
    id: sheets

    required property EngineScope scope
    property Item context: null
    property string albumId: ""

    function showAlbumMenu(context, albumId) {
        sheets.context = context
        sheets.albumId = albumId
        return KivoOverlays.showKivoSheet(context, menu)
    }
    function showNewAlbumSheet(context) {
        return KivoOverlays.showKivoSheet(context, newAlbum)
    }
    function showAlbumPeopleSheet(context, albumId) {
        sheets.albumId = albumId
        return KivoOverlays.showKivoSheet(context, peopleSheet)
    }
    function showRenameAlbumSheet(context, albumId) {
        sheets.albumId = albumId
        return KivoOverlays.showKivoSheet(context, renameSheet)
    }

    // Completes with the picked album's id, or none when dismissed.
    function showAlbumPicker(context, albums) {
        sheets.pickable = albums
        return KivoOverlays.showKivoSheet(context, picker)
    }

    property var pickable: []

    function choose(action) {
        const id = sheets.albumId
        if (action === AlbumAction.Pin)
            calls.setPinned(id, !calls.isPinned(id))
        else if (action === AlbumAction.Leave)
            calls.leave(id)
        else if (action === AlbumAction.Rename && sheets.context)
            sheets.showRenameAlbumSheet(sheets.context, id)
        else if (action === AlbumAction.People && sheets.context)
            sheets.showAlbumPeopleSheet(sheets.context, id)
    }

    property AlbumCalls calls: AlbumCalls {
        scope: sheets.scope
        onToast: text => KivoOverlays.showKivoToast(text)
    }

    property Component menu: Component {
        AlbumMenuSheet {
            albumId: sheets.albumId
            calls: sheets.calls
            onChosen: action => sheets.choose(action)
        }
    }

    property Component newAlbum: Component {
        NewAlbumSheet {
            scope: sheets.scope
        }
    }

    property Component peopleSheet: Component {
        AlbumPeopleSheet {
            scope: sheets.scope
            albumId: sheets.albumId
        }
    }

    property Component picker: Component {
        AlbumPickerSheet {
            albums: sheets.pickable
        }
    }

    property Component renameSheet: Component {
        RenameAlbumSheet {
            scope: sheets.scope
            albumId: sheets.albumId
        }
    }
}
