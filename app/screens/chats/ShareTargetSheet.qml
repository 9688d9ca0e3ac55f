import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.Overlays
import Kivo.L10n
import Kivo.Theme

// "Send to" for files shared into the app: the file's name or the file count, then the
// connected contacts (the chats list in pick mode, at most 60% of the window high). A pick
// adds the files to that person's draft, closes the sheet and then emits picked.
KivoSheet {
    id: sheet

    required property EngineScope scope
    required property Drafts drafts
    required property var files

    signal picked(string username)

    objectName: "shareTarget"

    ShareTarget {
        id: share

        drafts: sheet.drafts
        files: sheet.files
        onPicked: username => {
            if (sheet.route)
                sheet.route.close(username)
            sheet.picked(username)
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
        pickMode: true
        onPicked: username => share.pick(username)
    }
}
