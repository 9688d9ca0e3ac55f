import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Overlays
import Kivo.Setup

// "Reset this device?": "Reset" closes the sheet and wipes this device's identity (a
// failure toasts while the element that opened the sheet is shown); "Cancel", or closing
// it any other way, changes nothing.
KivoSheet {
    id: confirm

    property SetupServices services: null
    property Item opener: null

    objectName: "resetSheet"

    Text {
        objectName: "resetTitle"
        text: L10n.text.resetTitle
        textFormat: Text.PlainText
        font: KivoText.titleSmall.font
        lineHeight: KivoText.titleSmall.lineHeight
        color: KivoText.titleSmall.color
        wrapMode: Text.Wrap
    }

    Text {
        text: L10n.text.resetCaption
        textFormat: Text.PlainText
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
        wrapMode: Text.Wrap
    }

    PrimaryButton {
        objectName: "resetConfirm"
        label: L10n.text.resetConfirm
        onActivated: {
            const services = confirm.services;
            const opener = confirm.opener;
            confirm.route.close(true);
            if (services)
                services.resetDevice(opener);
        }
    }

    KivoTappable {
        objectName: "resetCancel"
        label: L10n.text.resetCancel
        onActivated: confirm.route.close(false)

        Text {
            text: L10n.text.resetCancel
            textFormat: Text.PlainText
            font: KivoText.body.font
            lineHeight: KivoText.body.lineHeight
            color: KivoTheme.mutedText
        }
    }
}
