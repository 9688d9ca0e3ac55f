pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Components
import Kivo.Guest
import Kivo.L10n
import Kivo.Navigation
import Kivo.Overlays
import Kivo.People
import Kivo.Theme

// Adding people: by username, by the user's own invite link, or by pasting someone's
// link; then the people added who have not added back. Closable, it has a "Back".
Rectangle {
    id: screen

    required property EngineScope scope
    property bool canClose: false

    signal closeRequested()

    objectName: "AddPersonScreen"
    color: KivoTheme.pageBackground

    function _add() {
        adding.add(username.text)
    }

    function _open() {
        const link = pasted.text.trim()
        if (link === "")
            return
        pasted.text = ""
        Navigation.openInvite(link)
    }

    AddPerson {
        id: adding

        objectName: "addPerson"
        scope: screen.scope
        onCleared: username.text = ""
        onToast: text => KivoOverlays.showKivoToast(text)
    }

    readonly property WaitingModel waitingModel: WaitingModel {
        id: waiting

        scope: screen.scope
    }

    KivoTopBar {
        id: bar

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: L10n.text.peopleTitle
        canGoBack: screen.canClose
        onBackRequested: screen.closeRequested()
    }

    Flickable {
        id: scroller

        objectName: "addPersonList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        clip: true
        contentHeight: list.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: list

            x: 16
            y: 8
            width: scroller.width - 32
            spacing: 14

            SectionLabel {
                width: parent.width
                tight: true
                text: L10n.text.peopleByUsername
            }

            KivoTextField {
                id: username

                objectName: "usernameField"
                width: parent.width
                hint: L10n.text.peopleUsernameHint
                label: L10n.text.peopleUsernameLabel
                inputAction: Qt.EnterKeyDone
                onEdited: adding.edited()
                onSubmitted: screen._add()
                trailing: FieldAction {
                    objectName: "addAction"
                    text: L10n.text.peopleAdd
                    actionable: !adding.busy
                    onActivated: screen._add()
                }
            }

            Text {
                objectName: "waitingCaption"
                visible: adding.outcome === AddOutcome.Waiting
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: L10n.text.peopleWaitingCaption
                font: KivoText.caption.font
                color: KivoText.caption.color
            }

            Text {
                objectName: "addError"
                visible: adding.outcome === AddOutcome.Failed && adding.errorText !== ""
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: adding.errorText
                font: KivoText.caption.font
                color: KivoTheme.danger
            }

            SectionLabel {
                width: parent.width
                text: L10n.text.peopleOrInvite
            }

            InviteLinkView {
                width: parent.width
                scope: screen.scope
            }

            KivoTextField {
                id: pasted

                objectName: "pasteField"
                width: parent.width
                hint: L10n.text.peoplePasteHint
                label: L10n.text.peoplePasteHint
                inputAction: Qt.EnterKeyGo
                onSubmitted: screen._open()
                trailing: FieldAction {
                    objectName: "openAction"
                    text: L10n.text.peopleOpen
                    onActivated: screen._open()
                }
            }

            KivoListRow {
                objectName: "receiveFromAnyone"
                visible: adding.guestReceiveEnabled
                width: parent.width
                title: L10n.text.peopleReceiveFromAnyone
                subtitle: L10n.text.peopleReceiveFromAnyoneBody
                leading: KivoAvatar { glyph: KivoGlyph.Qr }
                trailing: KivoIcon {
                    glyph: KivoGlyph.Chevron
                    size: 16
                    color: KivoTheme.mutedText
                }
                actionable: true
                onActivated: Guests.showGuestReceiveSheet(screen, screen.scope)
            }

            SectionLabel {
                visible: waiting.count > 0
                width: parent.width
                text: L10n.text.peopleWaiting
            }

            Repeater {
                model: waiting

                KivoListRow {
                    id: row

                    required property string username

                    objectName: "waiting:" + row.username
                    width: list.width
                    title: L10n.handle(row.username)
                    mono: true
                    subtitle: L10n.text.peopleWaitingForThem
                    leading: KivoAvatar { username: row.username }
                    trailing: KivoRowAction {
                        objectName: "cancelWaiting"
                        label: L10n.text.peopleCancel
                        tone: KivoTone.Muted
                        onActivated: adding.cancelWaiting(row.username)
                    }
                }
            }
        }
    }
}
