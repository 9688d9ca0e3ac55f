import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Overlays
import Kivo.Guest

// The guest receive sheet, rebuilt by every change of the guest state; the first case
// that applies shows: no network, failed, ended, starting (a blank 200 high), live (the
// link's code and text, the countdown, the warning, Copy link and Stop). The declined
// line shows in the ended and the live case.
KivoSheet {
    id: sheet

    required property GuestServices services
    readonly property int shownCase: sheet.services.sheetCase
    readonly property bool live: shownCase === GuestCase.Live
    readonly property bool ended: shownCase === GuestCase.Ended
    readonly property bool troubled: shownCase === GuestCase.NoNetwork || shownCase === GuestCase.Failed

    objectName: "guestReceiveSheet"

    Text {
        objectName: "guestNoNetwork"
        visible: sheet.shownCase === GuestCase.NoNetwork
        text: L10n.text.guestNoNetwork
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.titleSmall.font
        lineHeight: KivoText.titleSmall.lineHeight
        color: KivoText.titleSmall.color
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        onVisibleChanged: if (visible) KivoOverlays.announce(this)
    }

    Text {
        objectName: "guestFailed"
        visible: sheet.shownCase === GuestCase.Failed
        text: sheet.services.problemSentence
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.body.font
        lineHeight: KivoText.body.lineHeight
        color: KivoTheme.danger
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    GuestTextAction {
        visible: sheet.troubled
        label: L10n.text.guestTryAgain
        onActivated: sheet.services.start()
    }

    Text {
        objectName: "guestExpired"
        visible: sheet.ended
        text: L10n.text.guestExpiredTitle
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.titleSmall.font
        lineHeight: KivoText.titleSmall.lineHeight
        color: KivoText.titleSmall.color
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        onVisibleChanged: if (visible) KivoOverlays.announce(this)
    }

    Text {
        objectName: "guestExpiredCaption"
        visible: sheet.ended
        text: L10n.text.guestExpiredCaption
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
    }

    Item {
        objectName: "guestStarting"
        visible: sheet.shownCase === GuestCase.Starting
        implicitHeight: 200
    }

    Item {
        objectName: "guestCodePanel"
        visible: sheet.live
        implicitHeight: panel.height

        Rectangle {
            id: panel

            anchors.horizontalCenter: parent.horizontalCenter
            width: 232
            height: 232
            radius: 16
            color: "#F1F5F9"

            QrCode {
                objectName: "guestCode"
                anchors.centerIn: parent
                width: 200
                height: 200
                text: sheet.services.link
                color: "#0B0F17"
                background: "#F1F5F9"
                Accessible.role: Accessible.Graphic
                Accessible.name: L10n.text.guestCodeLabel
            }
        }
    }

    Text {
        objectName: "guestLink"
        visible: sheet.live
        text: sheet.services.link
        textFormat: Text.PlainText
        wrapMode: Text.WrapAnywhere
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.monoSmall.font
        lineHeight: KivoText.monoSmall.lineHeight
        color: KivoText.monoSmall.color
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    GuestCountdown {
        visible: sheet.live && sheet.services.hasEnd
        services: sheet.services
    }

    Text {
        objectName: "guestTrustWarning"
        visible: sheet.live
        text: L10n.text.guestTrustWarning
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
    }

    Text {
        objectName: "guestDeclined"
        visible: (sheet.live || sheet.ended) && text !== ""
        text: sheet.services.declinedLine
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    PrimaryButton {
        visible: sheet.ended
        label: L10n.text.guestNewLink
        onActivated: sheet.services.newLink()
    }

    PrimaryButton {
        visible: sheet.live
        label: L10n.text.guestCopyLink
        onActivated: sheet.services.copyLink(sheet)
    }

    GuestTextAction {
        visible: sheet.live
        label: L10n.text.guestStop
        color: KivoTheme.mutedText
        onActivated: {
            sheet.services.stop();
            if (sheet.route)
                sheet.route.close();
        }
    }
}
