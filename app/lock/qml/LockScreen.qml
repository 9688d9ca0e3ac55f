import QtQuick
import QtQuick.Controls

// The lock page: the product name, then "Unlock", or the no-screen-lock notice and "Try
// again" when the system has no way to authenticate the owner. The button is disabled while
// a prompt is open. Clicks and keys end here.
FocusScope {
    id: screen

    property bool unavailable: false
    property bool prompting: false

    signal unlockRequested()

    objectName: "lockScreen"
    focus: visible
    Keys.onPressed: (event) => { event.accepted = true }
    Keys.onReleased: (event) => { event.accepted = true }

    Rectangle {
        anchors.fill: parent
        color: screen.palette.window
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Column {
        anchors.centerIn: parent
        width: Math.min(screen.width - 48, 360)
        spacing: 16

        Label {
            objectName: "lockTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            font.pixelSize: 32
            font.bold: true
            text: "Kivo"
        }

        Label {
            objectName: "noScreenLockNotice"
            visible: screen.unavailable
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: "Set a login password in System Settings to use Kivo."
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        Button {
            objectName: "unlockButton"
            anchors.horizontalCenter: parent.horizontalCenter
            highlighted: !screen.unavailable
            enabled: !screen.prompting
            text: screen.unavailable ? "Try again" : "Unlock"
            onClicked: screen.unlockRequested()
        }
    }
}
