import QtQuick
import Kivo.Components
import Kivo.L10n
import Kivo.Theme

// The engine did not start: why, and "Try again".
Rectangle {
    id: screen

    property string message

    signal retryRequested()

    objectName: "startFailedScreen"
    color: KivoTheme.pageBackground

    Column {
        anchors.centerIn: parent
        width: Math.min(screen.width - 48, 360)
        spacing: 16

        Text {
            objectName: "startFailedTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font: KivoText.title.font
            color: KivoText.title.color
            text: L10n.text.startFailedTitle
        }

        Text {
            objectName: "startFailedMessage"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font: KivoText.caption.font
            color: KivoText.caption.color
            text: screen.message
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        PrimaryButton {
            objectName: "tryAgainButton"
            width: parent.width
            focus: true
            label: L10n.text.startTryAgain
            onActivated: screen.retryRequested()
        }
    }
}
