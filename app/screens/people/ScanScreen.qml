import QtQuick
import Kivo.Components
import Kivo.L10n
import Kivo.Navigation
import Kivo.Overlays
import Kivo.People
import Kivo.Theme

// Reading an invite link from a QR code with the camera: the camera in a rounded box over
// one line, or the camera's failure. A link replaces this page with its confirmation, as
// one of the user's own devices.
Rectangle {
    id: screen

    objectName: "ScanScreen"
    color: KivoTheme.pageBackground

    ScanSession {
        id: session

        objectName: "scanSession"
        onFound: link => Navigation.replace(Navigation.inviteRoute(link, true))
    }

    KivoTopBar {
        id: bar

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: L10n.text.scanTitle
        actions: [
            IconCircleButton {
                objectName: "closeScan"
                glyph: KivoGlyph.Close
                label: L10n.text.scanClose
                background: KivoTheme.pageBackground
                onActivated: Navigation.pop()
            }
        ]
    }

    Item {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        anchors.margins: 16
        visible: session.failure === ScanFailure.None

        Rectangle {
            id: box

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: line.top
            anchors.bottomMargin: 16
            radius: 16
            color: KivoTheme.raisedSurface
            clip: true

            Loader {
                anchors.fill: parent
                active: session.failure === ScanFailure.None

                sourceComponent: CodeScannerView {
                    objectName: "cameraView"
                    onCode: text => session.onCode(text)
                    onFailure: failure => session.onFailure(failure)
                }
            }
        }

        Text {
            id: line

            objectName: "scanLine"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: session.line
            font: KivoText.body.font
            color: session.notACode ? KivoTheme.danger : KivoTheme.mutedText
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
            onTextChanged: KivoOverlays.announce(line)
        }
    }

    Column {
        objectName: "scanMessage"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 20
        visible: session.failure !== ScanFailure.None

        Text {
            objectName: "scanMessageText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: session.message
            font: KivoText.body.font
            color: KivoText.body.color
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        SecondaryButton {
            objectName: "openSettings"
            visible: session.failure === ScanFailure.PermissionDenied
            anchors.horizontalCenter: parent.horizontalCenter
            label: L10n.text.scanOpenSettings
            onActivated: session.openAppSettings()
        }
    }
}
