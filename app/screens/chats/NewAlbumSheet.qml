pragma ComponentBehavior: Bound

import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Components
import Kivo.L10n
import Kivo.Overlays
import Kivo.Theme

// The new album: its name, the connected people to tick (at most 168 high, scrolling
// beyond) or the caption that there is nobody yet, and "Create" while the name is not
// blank. Created or not, the sheet then closes; a failure is a toast.
KivoSheet {
    id: sheet

    required property EngineScope scope

    objectName: "newAlbumSheet"

    readonly property NewAlbumModel albumModel: NewAlbumModel {
        id: album

        scope: sheet.scope
    }

    AlbumCalls {
        id: calls

        scope: sheet.scope
        onToast: text => KivoOverlays.showKivoToast(text)
        onFinished: {
            if (sheet.route)
                sheet.route.close()
        }
    }

    Text {
        textFormat: Text.PlainText
        text: L10n.text.chatsNewAlbum
        font: KivoText.titleSmall.font
        color: KivoText.titleSmall.color
    }

    KivoTextField {
        objectName: "albumName"
        hint: L10n.text.albumNameHint
        label: L10n.text.albumNameHint
        autofocus: true
        onEdited: text => album.name = text
    }

    ListView {
        objectName: "candidates"
        visible: album.count > 0
        height: Math.min(168, contentHeight)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: album

        delegate: PersonRow {

            width: ListView.view.width
            onActivated: album.toggle(username)
        }
    }

    Text {
        objectName: "noCandidates"
        visible: album.count === 0
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: L10n.text.albumNoCandidates
        font: KivoText.caption.font
        color: KivoText.caption.color
    }

    PrimaryButton {
        objectName: "createAlbum"
        label: L10n.text.albumCreate
        actionable: album.canCreate && !calls.busy
        onActivated: calls.create(album.name, album.selected)
    }
}
