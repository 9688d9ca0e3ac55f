pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Components
import Kivo.L10n
import Kivo.Overlays
import Kivo.Theme

// The people of an album: the owner (always ticked), then the connected people and the
// members in text order, at most 168 high. The owner ticks and unticks and saves; a member
// sees the list and no "Save". Empty once the album is gone.
KivoSheet {
    id: sheet

    required property EngineScope scope
    required property string albumId

    objectName: "albumPeopleSheet"

    readonly property AlbumPeopleModel peopleModel: AlbumPeopleModel {
        id: people

        scope: sheet.scope
        albumId: sheet.albumId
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
        visible: people.present
        textFormat: Text.PlainText
        text: L10n.text.chatsPeople
        font: KivoText.titleSmall.font
        color: KivoText.titleSmall.color
    }

    ListView {
        objectName: "albumPeople"
        visible: people.present
        height: Math.min(168, contentHeight)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: people

        delegate: PersonRow {
            required property bool owner

            width: ListView.view.width
            actionable: people.owner && !owner
            onActivated: people.toggle(username)
        }
    }

    PrimaryButton {
        objectName: "saveMembers"
        visible: people.present && people.owner
        label: L10n.text.albumSave
        actionable: !calls.busy
        onActivated: calls.setMembers(sheet.albumId, people.ticked)
    }
}
