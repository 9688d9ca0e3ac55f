pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Overlays
import Kivo.Setup

// The sheets of the you and account status screens, opened over `context`: the reset
// confirmation (confirmResetDevice) and the device code sheet.
//
//   SetupSheets { id: sheets; services: screen.services; context: screen }
//   sheets.confirmResetDevice()
Item {
    id: setupSheets

    property SetupServices services: null
    property Item context: parent

    function confirmResetDevice() {
        return KivoOverlays.showKivoSheet(setupSheets.context, resetSheet);
    }

    function showInviteCode() {
        return KivoOverlays.showKivoSheet(setupSheets.context, codeSheet);
    }

    Component {
        id: resetSheet

        ResetDeviceSheet {
            services: setupSheets.services
            opener: setupSheets.context
        }
    }

    Component {
        id: codeSheet

        InviteCodeSheet {
            services: setupSheets.services
            username: setupSheets.services ? setupSheets.services.username : ""
        }
    }
}
