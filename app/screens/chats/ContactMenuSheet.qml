pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Components
import Kivo.L10n
import Kivo.Overlays
import Kivo.Theme

// The contact menu: "@name" and a plain row per action of the contact's status. A row
// closes the sheet first and then runs its action (through the row's ContactCalls, which
// toasts a failure while the row is still shown); nothing asks for confirmation.
KivoSheet {
    id: sheet

    required property string username
    required property ContactCalls calls

    objectName: "contactMenu"

    Text {
        objectName: "contactMenuTitle"
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
        text: L10n.handle(sheet.username)
        font: KivoText.monoLarge.font
        color: KivoText.monoLarge.color
    }

    Column {
        id: menuRows

        Repeater {
            model: sheet.calls.menuRows(sheet.username)

            KivoListRow {
                required property var modelData

                objectName: "menu:" + modelData.name
                width: menuRows.width
                title: modelData.title
                titleTone: modelData.tone
                actionable: true
                onActivated: {
                    const calls = sheet.calls
                    const name = sheet.username
                    const what = modelData.action
                    if (sheet.route)
                        sheet.route.close()
                    calls.run(what, name)
                }
            }
        }
    }
}
