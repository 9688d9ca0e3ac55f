import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Overlays
import Kivo.Setup

// The wait for the administrator of a username recovery: the days the server keeps the
// request, "Check again" and "Cancel request". It checks quietly every poll interval and
// when the app comes back to the foreground. The root follows the identity.
StatusFrame {
    id: screen

    required property SetupServices services
    // The identity's PendingRecovery: username and deadline.
    required property var pendingRecovery

    readonly property string username: pendingRecovery ? pendingRecovery.username : ""

    objectName: "RecoveryStatusScreen"

    RecoveryStatusState {
        id: state

        services: screen.services
        context: screen
        deadline: screen.pendingRecovery ? screen.pendingRecovery.deadline : new Date(NaN)
    }

    function cancelRequest() {
        const route = KivoOverlays.showKivoDialog(screen, L10n.text.recoveryCancelTitle,
                                                  L10n.recoveryCancelBody(screen.username), [
            {label: L10n.text.recoveryKeepWaiting, value: false},
            {label: L10n.text.recoveryCancelRequest, value: true}
        ]);
        route.finished.connect(value => {
            if (KivoOverlays.yesNoAnswer(value))
                state.cancelConfirmed();
        });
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
        text: L10n.text.recoveryTitle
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
        text: L10n.recoveryWaitingBody(screen.username)
        font: KivoText.body.font
        color: KivoTheme.mutedText
    }

    Text {
        objectName: "daysLeft"
        width: parent.width
        visible: text !== ""
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: state.daysCaption
        font: KivoText.caption.font
        color: KivoText.caption.color
    }

    actions: [
        PrimaryButton {
            objectName: "checkAgain"
            width: parent.width
            label: L10n.text.recoveryCheckAgain
            actionable: !state.busy
            onActivated: state.check()
        },
        SecondaryButton {
            objectName: "cancelRequest"
            width: parent.width
            label: L10n.text.recoveryCancelRequest
            actionable: !state.busy
            onActivated: screen.cancelRequest()
        }
    ]
}
