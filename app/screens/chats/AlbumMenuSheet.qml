pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Components
import Kivo.Overlays
import Kivo.Theme

// The album menu: the album's name, then "Pin"/"Unpin", "Rename" (owner), "People" and
// "Delete for everyone" (owner) or "Leave album". A row closes the menu first and then
// emits chosen with its action; nothing asks for confirmation.
KivoSheet {
    id: sheet

    required property string albumId
    required property AlbumCalls calls

    // An AlbumAction.
    signal chosen(int action)

    objectName: "albumMenu"

    Text {
        objectName: "albumMenuTitle"
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
        text: sheet.calls.nameOf(sheet.albumId)
        font: KivoText.titleSmall.font
        color: KivoText.titleSmall.color
    }

    Column {
        id: menuRows

        Repeater {
            model: sheet.calls.menuRows(sheet.albumId)

            KivoListRow {
                required property var modelData

                objectName: "menu:" + modelData.name
                width: menuRows.width
                title: modelData.title
                titleTone: modelData.tone
                actionable: true
                onActivated: {
                    const what = modelData.action
                    if (sheet.route)
                        sheet.route.close()
                    sheet.chosen(what)
                }
            }
        }
    }
}
