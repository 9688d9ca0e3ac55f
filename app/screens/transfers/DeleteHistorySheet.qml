import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Overlays
import Kivo.Transfers

// The confirmation of "Delete from history": "Delete" closes the sheet and deletes the
// record; "Cancel", or closing it any other way, deletes nothing. Incoming transfers say
// that saved files stay.
KivoSheet {
    id: confirm

    property TransferServices services: null
    property TransferCalls calls: null
    property string transferId: ""

    objectName: "deleteHistory"

    TransferItem {
        id: item

        services: confirm.services
        transferId: confirm.transferId
    }

    Text {
        objectName: "deleteTitle"
        text: L10n.text.transferDeleteTitle
        textFormat: Text.PlainText
        font: KivoText.titleSmall.font
        lineHeight: KivoText.titleSmall.lineHeight
        color: KivoText.titleSmall.color
        wrapMode: Text.Wrap
    }

    Text {
        objectName: "deleteCaption"
        visible: item.present && item.incoming
        text: L10n.text.transferDeleteCaption
        textFormat: Text.PlainText
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
        wrapMode: Text.Wrap
    }

    PrimaryButton {
        objectName: "deleteConfirm"
        label: L10n.text.transferDelete
        onActivated: {
            const id = confirm.transferId;
            const calls = confirm.calls;
            confirm.route.close(true);
            calls.deleteHistory(id);
        }
    }

    KivoTappable {
        objectName: "deleteCancel"
        label: L10n.text.transferCancel
        onActivated: confirm.route.close(false)

        Text {
            text: L10n.text.transferCancel
            textFormat: Text.PlainText
            font: KivoText.body.font
            lineHeight: KivoText.body.lineHeight
            color: KivoTheme.mutedText
        }
    }
}
