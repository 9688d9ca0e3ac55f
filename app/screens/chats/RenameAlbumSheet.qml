import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Components
import Kivo.L10n
import Kivo.Overlays
import Kivo.Theme

// Renaming an album: the field holds the current name; Return or "Save" sends the text as
// typed (the core refuses a blank one), then the sheet closes; a failure is a toast.
KivoSheet {
    id: sheet

    required property EngineScope scope
    required property string albumId

    objectName: "renameAlbumSheet"

    function save() {
        if (!calls.busy)
            calls.rename(sheet.albumId, field.text)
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
        text: L10n.text.albumRename
        font: KivoText.titleSmall.font
        color: KivoText.titleSmall.color
    }

    KivoTextField {
        id: field

        objectName: "albumName"
        hint: L10n.text.albumNameHint
        label: L10n.text.albumNameHint
        autofocus: true
        onSubmitted: sheet.save()
        Component.onCompleted: field.text = calls.nameOf(sheet.albumId)
    }

    PrimaryButton {
        objectName: "saveName"
        label: L10n.text.albumSave
        onActivated: sheet.save()
    }
}
