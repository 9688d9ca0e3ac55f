import QtQuick
import Kivo.Components
import Kivo.L10n
import Kivo.Navigation
import Kivo.Theme

// Nobody yet: "No one here yet", how to add someone, and "Add a person"; centred, at most
// 420 wide, scrolling when space is short.
Flickable {
    id: empty

    objectName: "ChatsEmpty"
    clip: true
    contentWidth: width
    contentHeight: Math.max(height, column.implicitHeight)
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column

        width: Math.min(empty.width - 32, 420)
        x: (empty.width - width) / 2
        y: Math.max(0, (empty.height - implicitHeight) / 2)
        spacing: 0

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: L10n.text.chatsEmptyTitle
            font: KivoText.titleSmall.font
            color: KivoText.titleSmall.color
        }
        Item { width: 1; height: 6 }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: L10n.text.chatsEmptyBody
            font: KivoText.caption.font
            color: KivoText.caption.color
        }
        Item { width: 1; height: 24 }
        PrimaryButton {
            objectName: "emptyAddPerson"
            anchors.horizontalCenter: parent.horizontalCenter
            label: L10n.text.chatsAddPerson
            onActivated: Navigation.openAddPerson(empty)
        }
    }
}
