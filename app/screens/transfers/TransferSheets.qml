pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Overlays
import Kivo.Transfers

// The sheets of the transfer actions, opened over `context`: the transfer menu, the
// confirmation of "Delete from history" and the details sheet. Calls run through `calls`
// (the busy flag and the toasts of the screen that opened them).
//
//   TransferSheets { id: sheets; services: screen.services; calls: calls; context: screen }
//   transferSheets.showTransferMenu(id, -1)
Item {
    id: transferSheets

    property TransferServices services: null
    property TransferCalls calls: null
    property Item context: parent
    // Set for the sheet being made; read once by it.
    property string pendingId: ""
    property int pendingFileIndex: -1

    function showTransferMenu(id, fileIndex) {
        transferSheets.pendingId = id;
        transferSheets.pendingFileIndex = fileIndex === undefined ? -1 : fileIndex;
        return KivoOverlays.showKivoSheet(transferSheets.context, menuSheet);
    }

    function confirmDeleteHistory(id) {
        transferSheets.pendingId = id;
        return KivoOverlays.showKivoSheet(transferSheets.context, deleteSheet);
    }

    function showTransferDetailsSheet(id, fileIndex) {
        transferSheets.pendingId = id;
        transferSheets.pendingFileIndex = fileIndex === undefined ? -1 : fileIndex;
        return KivoOverlays.showKivoSheet(transferSheets.context, detailsSheet);
    }

    Component {
        id: menuSheet

        TransferMenuSheet {
            services: transferSheets.services
            calls: transferSheets.calls
            sheets: transferSheets
            Component.onCompleted: {
                transferId = transferSheets.pendingId;
                fileIndex = transferSheets.pendingFileIndex;
            }
        }
    }

    Component {
        id: deleteSheet

        DeleteHistorySheet {
            services: transferSheets.services
            calls: transferSheets.calls
            Component.onCompleted: transferId = transferSheets.pendingId
        }
    }

    Component {
        id: detailsSheet

        TransferDetailsSheet {
            services: transferSheets.services
            opener: transferSheets.context
            Component.onCompleted: {
                transferId = transferSheets.pendingId;
                fileIndex = transferSheets.pendingFileIndex;
            }
        }
    }
}
