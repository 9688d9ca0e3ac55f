pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Components
import Kivo.L10n
import Kivo.Overlays
import Kivo.Theme

// "Add to album": one row per given album ({"id", "name", "people"}, as
// AlbumCalls.sharedWith gives them); a tap closes the sheet with that album's id, a
// dismissal with none.
KivoSheet {
    id: sheet

    required property var albums

    objectName: "albumPicker"

    Text {
        textFormat: Text.PlainText
        text: L10n.text.albumPickerTitle
        font: KivoText.titleSmall.font
        color: KivoText.titleSmall.color
    }

    Column {
        id: pickerRows

        Repeater {
            model: sheet.albums

            KivoListRow {
                required property var modelData

                objectName: "pick:" + modelData.id
                width: pickerRows.width
                title: modelData.name
                titleTone: KivoTone.High
                subtitle: modelData.people
                subtitleTone: KivoTone.Muted
                actionable: true
                onActivated: {
                    if (sheet.route)
                        sheet.route.close(modelData.id)
                }
            }
        }
    }
}
