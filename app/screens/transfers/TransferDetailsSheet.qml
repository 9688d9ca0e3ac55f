import QtQuick
import Kivo.Overlays
import Kivo.Transfers

// The details in a sheet (narrow windows): no header; "Send again" closes the sheet first.
KivoSheet {
    id: sheet

    property TransferServices services: null
    property string transferId: ""
    property int fileIndex: -1
    property QtObject opener: null

    objectName: "transferDetailsSheet"

    TransferDetailsView {
        services: sheet.services
        transferId: sheet.transferId
        fileIndex: sheet.fileIndex
        wide: false
        sendContext: sheet.opener
        onSendingAgain: sheet.route.close()
    }
}
