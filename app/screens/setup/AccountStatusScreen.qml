import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Setup

// The wait for the administrator of a registered account: pending offers "Check again";
// rejected and disabled offer only "Reset this device". The root follows the identity.
StatusFrame {
    id: screen

    required property SetupServices services
    // An AccountStatus (pending, rejected, disabled).
    required property int status
    // Empty when the identity has none.
    required property string username

    readonly property var view: state.view(screen.status, screen.username)

    objectName: "AccountStatusScreen"

    AccountStatusState {
        id: state

        services: screen.services
        context: screen
    }

    SetupSheets {
        id: sheets

        services: screen.services
        context: screen
    }

    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
        text: L10n.text.statusWordmark
        font: KivoText.wordmark.font
        color: KivoText.wordmark.color
    }

    Text {
        objectName: "statusTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: screen.view.title
        font: KivoText.display.font
        color: KivoText.display.color
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Text {
        objectName: "statusBody"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: screen.view.body
        font: KivoText.body.font
        color: KivoTheme.mutedText
    }

    actions: [
        Text {
            objectName: "updatesItself"
            width: parent.width
            visible: screen.view.checkAgain
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: L10n.text.accountUpdatesItself
            font: KivoText.caption.font
            color: KivoText.caption.color
        },
        SecondaryButton {
            objectName: "checkAgain"
            width: parent.width
            visible: screen.view.checkAgain
            label: L10n.text.accountCheckAgain
            actionable: !state.checking
            onActivated: state.checkAgain()
        },
        SecondaryButton {
            objectName: "resetDevice"
            width: parent.width
            visible: screen.view.reset
            label: L10n.text.accountResetDevice
            onActivated: sheets.confirmResetDevice()
        }
    ]
}
