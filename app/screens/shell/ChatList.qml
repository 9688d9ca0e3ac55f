import QtQuick
import Kivo.Components
import Kivo.Navigation
import Kivo.Shell
import Kivo.Theme

// Placeholder of the chats list: the contacts whose username holds the query (trimmed,
// lower-cased, one leading "@" dropped) and, when there are guest transfers and the
// query fits "guest", the guest chat; a tap opens the chat.
ListView {
    id: list

    required property EngineScope scope
    property string query: ""
    property bool compact: false
    property string selectedPeer: ""
    property string selectedAlbum: ""

    readonly property string needle: {
        const q = list.query.trim().toLowerCase()
        return q.startsWith("@") ? q.substring(1) : q
    }

    objectName: "ChatList"
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    model: {
        const names = people.contactNames.filter(n => n.indexOf(list.needle) >= 0)
        if (people.hasGuestTransfers && "guest".indexOf(list.needle) >= 0)
            names.push("#guest")
        return names
    }

    ShellView {
        id: people

        scope: list.scope
    }

    delegate: KivoListRow {
        required property string modelData

        objectName: "chat:" + modelData
        width: ListView.view.width
        compact: list.compact
        mono: true
        title: modelData === "#guest" ? modelData : "@" + modelData
        selected: list.selectedPeer === modelData
        action: () => Navigation.openChat(list, modelData)
        leading: KivoAvatar {
            size: KivoAvatarSize.Compact
            username: modelData === "#guest" ? "" : modelData
        }
    }
}
