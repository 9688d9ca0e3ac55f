import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Overlays
import Kivo.L10n
import Kivo.Theme

// "Send to" for files shared into the app: the file's name or the file count, then the
// connected contacts (the chats list in pick mode, at most 60% of the window high). A pick
// adds the files to that person's draft, closes the sheet and then runs picked.
KivoSheet {
    id: sheet

    required property EngineScope scope
    required property Drafts drafts
    required property var files
    property var picked: null

    objectName: "shareTarget"

    ShareTarget {
        id: share

        drafts: sheet.drafts
        files: sheet.files
        onPicked: username => {
            const then = sheet.picked
            if (sheet.route)
                sheet.route.close(username)
            if (typeof then === "function")
                then(username)
        }
    }

    Text {
        textFormat: Text.PlainText
        text: L10n.text.shareSendTo
        font: KivoText.titleSmall.font
        color: KivoText.titleSmall.color
    }

    Text {
        objectName: "shareCaption"
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
        text: share.caption
        font: KivoText.caption.font
        color: KivoText.caption.color
    }

    ChatList {
        scope: sheet.scope
        shrink: true
        height: Math.min(implicitHeight, (sheet.Window.height > 0 ? sheet.Window.height : 800) * 0.6)
        pickAction: username => share.pick(username)
    }
}
