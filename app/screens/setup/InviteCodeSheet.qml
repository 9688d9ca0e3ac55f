import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Overlays
import Kivo.People
import Kivo.Setup

// The device code sheet: a fresh single-use invite of this user as a QR code and as text,
// for another device of the user to scan. A contact that shows up while it is open (new
// since it opened, not marked as my device) turns it into "Is @<name> your device?".
KivoSheet {
    id: sheet

    property SetupServices services: null
    // For the code's accessibility label.
    property string username: ""

    readonly property bool asking: state.pendingDevice !== ""

    objectName: "inviteCodeSheet"

    InviteCodeSheetState {
        id: state

        services: sheet.services
        context: sheet
        onCloseRequested: if (sheet.route) sheet.route.close()
    }

    // The question.
    Text {
        id: question

        objectName: "deviceQuestion"
        visible: sheet.asking
        text: L10n.isYourDeviceTitle(state.pendingDevice)
        textFormat: Text.PlainText
        font: KivoText.titleSmall.font
        lineHeight: KivoText.titleSmall.lineHeight
        color: KivoText.titleSmall.color
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
        onVisibleChanged: if (visible) KivoOverlays.announce(question)
    }

    Text {
        visible: sheet.asking
        text: L10n.text.codeOnlyIfYours
        textFormat: Text.PlainText
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
        wrapMode: Text.Wrap
    }

    PrimaryButton {
        objectName: "deviceYes"
        visible: sheet.asking
        label: L10n.text.codeYesMine
        actionable: !state.busy
        onActivated: state.mine()
    }

    KivoTappable {
        objectName: "deviceNo"
        visible: sheet.asking
        label: L10n.text.codeNotMine
        onActivated: sheet.route.close()

        Text {
            text: L10n.text.codeNotMine
            textFormat: Text.PlainText
            font: KivoText.body.font
            lineHeight: KivoText.body.lineHeight
            color: KivoTheme.mutedText
        }
    }

    // The code.
    Item {
        objectName: "codeLoading"
        visible: !sheet.asking && state.loading
        implicitHeight: 200
    }

    Text {
        objectName: "codeFailure"
        visible: !sheet.asking && state.failure !== ""
        text: state.failure
        textFormat: Text.PlainText
        font: KivoText.body.font
        lineHeight: KivoText.body.lineHeight
        color: KivoTheme.tone(KivoTone.Failed)
        wrapMode: Text.Wrap
    }

    Item {
        visible: !sheet.asking && state.loaded
        implicitHeight: panel.height

        Rectangle {
            id: panel

            anchors.horizontalCenter: parent.horizontalCenter
            width: 232
            height: 232
            radius: 16
            color: "#F1F5F9"

            QrCode {
                objectName: "inviteQr"
                anchors.centerIn: parent
                width: 200
                height: 200
                text: state.link
                color: "#0B0F17"
                Accessible.role: Accessible.Graphic
                Accessible.name: L10n.inviteCodeLabel(sheet.username)
            }
        }
    }

    Text {
        objectName: "inviteLink"
        visible: !sheet.asking && state.loaded
        text: state.link
        textFormat: Text.PlainText
        font: KivoText.mono.font
        color: KivoText.mono.color
        wrapMode: Text.WrapAnywhere
        horizontalAlignment: Text.AlignHCenter
    }

    Text {
        visible: !sheet.asking && state.loaded
        text: L10n.text.codeScanFromPhone
        textFormat: Text.PlainText
        font: KivoText.body.font
        lineHeight: KivoText.body.lineHeight
        color: KivoText.body.color
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    Text {
        objectName: "inviteNote"
        visible: !sheet.asking && state.loaded
        text: state.note
        textFormat: Text.PlainText
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    Row {
        id: buttons

        visible: !sheet.asking && state.loaded
        spacing: 12

        SecondaryButton {
            objectName: "codeCopy"
            width: (buttons.width - buttons.spacing) / 2
            label: L10n.text.codeCopy
            onActivated: InviteLinks.copyInviteLink(sheet, state.link)
        }

        PrimaryButton {
            objectName: "codeShare"
            width: (buttons.width - buttons.spacing) / 2
            label: L10n.text.codeShare
            onActivated: InviteLinks.shareInviteLink(sheet, sheet.services ? sheet.services.scope : null, state.link)
        }
    }
}
