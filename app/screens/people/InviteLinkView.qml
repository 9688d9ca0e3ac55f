import QtQuick
import Kivo.Components
import Kivo.L10n
import Kivo.Navigation
import Kivo.People
import Kivo.Theme

// The user's invite link: a 44-pixel blank while it loads, the failure with "Try again",
// or the read-only link with "Copy", "Share invite link" and the note with "Cancel link".
Item {
    id: view

    required property EngineScope scope

    objectName: "inviteLink"
    implicitHeight: block.state === LoadState.Loaded ? shown.implicitHeight
                  : block.state === LoadState.Failed ? failed.implicitHeight : 44

    InviteLinkBlock {
        id: block

        objectName: "inviteLinkBlock"
        scope: view.scope
        onLinkChanged: if (field.text !== link) field.text = link
        Component.onCompleted: if (field.text !== link) field.text = link
    }

    Item {
        id: failed

        objectName: "inviteFailed"
        visible: block.state === LoadState.Failed
        width: parent.width
        implicitHeight: Math.max(failedText.implicitHeight, retry.implicitHeight)

        Text {
            id: failedText

            objectName: "inviteFailure"
            anchors.left: parent.left
            anchors.right: retry.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: block.failureText
            font: KivoText.caption.font
            color: KivoTheme.danger
        }

        KivoRowAction {
            id: retry

            objectName: "tryAgain"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            label: L10n.text.peopleTryAgain
            tone: KivoTone.Muted
            onActivated: block.tryAgain()
        }
    }

    Column {
        id: shown

        visible: block.state === LoadState.Loaded
        width: parent.width
        spacing: 14

        KivoTextField {
            id: field

            objectName: "inviteLinkField"
            width: parent.width
            readOnly: true
            label: L10n.text.peopleInviteLink
            trailing: FieldAction {
                objectName: "copyLink"
                text: L10n.text.peopleCopy
                muted: true
                onActivated: InviteLinks.copyInviteLink(view, block.link)
            }
        }

        PrimaryButton {
            objectName: "shareLink"
            width: parent.width
            label: L10n.text.peopleShareInviteLink
            onActivated: InviteLinks.shareInviteLink(view, view.scope, block.link)
        }

        Item {
            width: parent.width
            implicitHeight: Math.max(note.implicitHeight, cancel.implicitHeight)

            Text {
                id: note

                objectName: "inviteNote"
                anchors.left: parent.left
                anchors.right: cancel.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: block.note
                font: KivoText.caption.font
                color: KivoText.caption.color
            }

            KivoRowAction {
                id: cancel

                objectName: "cancelLink"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                label: L10n.text.peopleCancelLink
                tone: KivoTone.Muted
                onActivated: block.cancelLink()
            }
        }
    }
}
