import QtQuick
import Kivo.Chats
import Kivo.L10n
import Kivo.Shell
import Kivo.Theme

// The pane while nothing is picked: the chats list's empty state while there are no
// contacts (guest transfers do not count), else "Pick a chat to send files.".
Item {
    id: pane

    required property ShellView view

    objectName: "_EmptyPane"

    Loader {
        anchors.fill: parent
        active: !pane.view.hasContacts

        sourceComponent: ChatsEmpty {}
    }

    Text {
        objectName: "pickAChat"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 32)
        visible: pane.view.hasContacts
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
        font: KivoText.body.font
        color: KivoTheme.mutedText
        text: L10n.text.shellPickAChat
    }
}
