pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Chats
import Kivo.Navigation
import Kivo.Overlays

// Opens "Send to" over a context item for shared files ({"path", "name", "size"} each);
// after a pick the chat with that person opens, while the context still exists.
QtObject {
    id: opener

    required property EngineScope scope
    required property Drafts drafts
    property var files: []

    function showShareTarget(context, files) {
        opener.context = context
        opener.files = files
        return KivoOverlays.showKivoSheet(context, sheet)
    }

    property Component sheet: Component {
        ShareTargetSheet {
            id: target

            scope: opener.scope
            drafts: opener.drafts
            files: opener.files
            onPicked: username => {
                if (opener.context)
                    Navigation.openChat(opener.context, username)
            }
        }
    }

    property Item context: null
}
