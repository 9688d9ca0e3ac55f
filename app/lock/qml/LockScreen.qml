import QtQuick
import Kivo.Components
import Kivo.L10n
import Kivo.Theme

// The lock page: the app mark over "Kivo", then the accent fingerprint, the line saying
// which password the prompt asks for, and "Unlock"; or the no-screen-lock notice and
// "Try again" when the system has no way to authenticate the owner. The button is
// disabled while a prompt is open. The button has the focus (Enter or Space presses it);
// clicks and the keys it leaves end here, so nothing reaches the content under the lock.
FocusScope {
    id: screen

    property bool unavailable: false
    property bool prompting: false

    signal unlockRequested()

    // The button takes the focus back whenever the page shows or a prompt ends.
    function focusButton() {
        if (screen.visible && !screen.prompting)
            (screen.unavailable ? tryAgain : unlock).forceActiveFocus();
    }

    objectName: "lockScreen"
    focus: visible
    onVisibleChanged: focusButton()
    onPromptingChanged: focusButton()
    onUnavailableChanged: focusButton()
    Component.onCompleted: focusButton()
    Keys.onPressed: (event) => {
        if (event.key !== Qt.Key_Tab && event.key !== Qt.Key_Backtab)
            event.accepted = true;
    }
    Keys.onReleased: (event) => { event.accepted = true }

    Rectangle {
        objectName: "lockBackground"
        anchors.fill: parent
        color: KivoTheme.pageBackground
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

        KivoAppMark {
            objectName: "lockMark"
            anchors.horizontalCenter: parent.horizontalCenter
        }

        Text {
            objectName: "lockTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: L10n.text.statusWordmark
            font: KivoText.hero.font
            color: KivoText.hero.color
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }

        KivoIcon {
            objectName: "lockIcon"
            visible: !screen.unavailable
            anchors.horizontalCenter: parent.horizontalCenter
            glyph: KivoPlatformStyle.isIOS ? KivoGlyph.FaceId : KivoGlyph.Fingerprint
            size: 56
            color: KivoTheme.accent
            Accessible.ignored: true
        }

        Text {
            objectName: "lockPasswordLine"
            visible: !screen.unavailable
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: L10n.text.lockLoginPassword
            font: KivoText.caption.font
            color: KivoText.caption.color
        }

        Text {
            objectName: "noScreenLockNotice"
            visible: screen.unavailable
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: L10n.text.setUpNoScreenLock
            font: KivoText.body.font
            color: KivoText.body.color
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        PrimaryButton {
            id: unlock

            objectName: "unlockButton"
            visible: !screen.unavailable
            width: parent.width
            label: L10n.text.lockUnlock
            actionable: !screen.prompting
            onActivated: screen.unlockRequested()
        }

        SecondaryButton {
            id: tryAgain

            objectName: "tryAgainButton"
            visible: screen.unavailable
            width: parent.width
            label: L10n.text.lockTryAgain
            actionable: !screen.prompting
            onActivated: screen.unlockRequested()
        }
    }
}
