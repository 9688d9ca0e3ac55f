import QtQuick
import Kivo.Overlays
import Kivo.Transfers

// The sheets of the transfer actions, opened over `context`: the transfer menu, the
// confirmation of "Delete from history" and the details sheet. Calls run through `calls`
// (the busy flag and the toasts of the screen that opened them).
//
//   TransferSheets { id: sheets; services: screen.services; calls: calls; context: screen }
//   sheets.showTransferMenu(id, -1)
Item {
    id: sheets

    property TransferServices services: null
    property TransferCalls calls: null
    property Item context: parent
    // Set for the sheet being made; read once by it.
    property string pendingId: ""
    property int pendingFileIndex: -1

    function showTransferMenu(id, fileIndex) {
        sheets.pendingId = id;
        sheets.pendingFileIndex = fileIndex === undefined ? -1 : fileIndex;
        return KivoOverlays.showKivoSheet(sheets.context, menuSheet);
    }

    function confirmDeleteHistory(id) {
        sheets.pendingId = id;
        return KivoOverlays.showKivoSheet(sheets.context, deleteSheet);
    }

    function showTransferDetailsSheet(id, fileIndex) {
        sheets.pendingId = id;
        sheets.pendingFileIndex = fileIndex === undefined ? -1 : fileIndex;
        return KivoOverlays.showKivoSheet(sheets.context, detailsSheet);
    }

    Component {
        id: menuSheet

        TransferMenuSheet {
            services: sheets.services
            calls: sheets.calls
            sheets: sheets
            Component.onCompleted: {
                transferId = sheets.pendingId;
                fileIndex = sheets.pendingFileIndex;
            }
        }
    }

    Component {
        id: deleteSheet

        DeleteHistorySheet {
            services: sheets.services
            calls: sheets.calls
            Component.onCompleted: transferId = sheets.pendingId
        }
    }

    Component {
        id: detailsSheet

        TransferDetailsSheet {
            services: sheets.services
            opener: sheets.context
            Component.onCompleted: {
                transferId = sheets.pendingId;
                fileIndex = sheets.pendingFileIndex;
            }
        }
    }
}
