// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Overlays
import Kivo.Bubbles
import Kivo.Setup

// The first-run screen: the user picks a username, which is checked as it is typed, and
// "Continue" registers this device under it. A taken name offers to recover it. The screen
// never navigates: the root follows the identity.
StatusFrame {
    id: screen

    required property SetupServices services

    objectName: "SetUpScreen"

    SetUpScreenState {
        id: state

        services: screen.services
        context: screen
    }

    Component.onCompleted: state.appeared()

    function recover() {
        const name = state.takenName;
        if (name === "" || state.busy)
            return;
        const route = KivoOverlays.showKivoDialog(screen, L10n.recoverConfirmTitle(name), L10n.recoverConfirmBody(name), [
            {label: L10n.text.setUpCancel, value: false},
            {label: L10n.text.setUpSendRequest, value: true, primary: true}
        ]);
        route.finished.connect(value => {
            if (KivoOverlays.yesNoAnswer(value))
                state.recoverConfirmed();
        });
    }

    KivoAppMark {
        anchors.horizontalCenter: parent.horizontalCenter
    }

    Text {
        objectName: "setUpTitle"
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: L10n.text.setUpTitle
        font: KivoText.hero.font
        color: KivoText.hero.color
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    Text {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: L10n.text.setUpSubtitle
        font: KivoText.body.font
        color: KivoTheme.mutedText
    }

    KivoTextField {
        id: field

        objectName: "usernameField"
        width: parent.width
        hint: L10n.text.setUpHint
        prefix: L10n.text.setUpPrefix
        label: L10n.text.setUpUsernameLabel
        inputAction: Qt.EnterKeyDone
        autofocus: true
        onEdited: text => state.edit(text)
        onSubmitted: state.submit()
        trailing: KivoIcon {
            objectName: state.icon === 1 ? "usernameValid" : "usernameInvalid"
            visible: state.icon !== 0
            glyph: state.icon === 1 ? KivoGlyph.Check : KivoGlyph.Close
            size: 18
            color: state.icon === 1 ? "#34D399" : "#FB7185"
        }
    }

    Loader {
        objectName: "recoveryBanner"
        width: parent.width
        active: screen.services.recoveryNoticeShown
        visible: active

        sourceComponent: NoticeBanner {
            text: screen.services.recoveryNoticeText
            tone: screen.services.recoveryNoticeTone
        }
    }

    Text {
        id: errorLine

        objectName: "errorLine"
        width: parent.width
        visible: text !== ""
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: state.errorLine
        font: KivoText.caption.font
        color: KivoTheme.danger
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
        onTextChanged: if (text !== "") KivoOverlays.announce(errorLine)
    }

    KivoTappable {
        objectName: "recoverButton"
        visible: state.recoverLabel !== ""
        alignment: Qt.AlignLeft | Qt.AlignVCenter
        label: state.recoverLabel
        actionable: !state.busy
        onActivated: screen.recover()

        Text {
            textFormat: Text.PlainText
            text: state.recoverLabel
            font: KivoText.action.font
            color: KivoTheme.accent
        }
    }

    actions: [
        Column {
            id: keyNotice

            objectName: "keyNotice"
            width: parent.width
            spacing: 4
            visible: state.keyBlock
            Accessible.role: Accessible.AlertMessage
            Accessible.name: state.keyNoticeDetail !== "" ? state.keyNotice + " " + state.keyNoticeDetail : state.keyNotice
            onVisibleChanged: if (visible) KivoOverlays.announce(keyNotice)

            Text {
                objectName: "keyNoticeText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: state.keyNotice
                font: KivoText.body.font
                color: KivoText.body.color
                Accessible.ignored: true
            }

            Text {
                objectName: "keyNoticeDetail"
                width: parent.width
                visible: text !== ""
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: state.keyNoticeDetail
                font: KivoText.caption.font
                color: KivoText.caption.color
                Accessible.ignored: true
            }
        },
        Row {
            objectName: "serverNotice"
            width: parent.width
            spacing: 8

            KivoIcon {
                glyph: KivoGlyph.Info
                size: 18
                color: KivoTheme.mutedText
            }

            Text {
                width: parent.width - 26
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: L10n.text.setUpServerNotice
                font: KivoText.caption.font
                color: KivoText.caption.color
            }
        },
        SecondaryButton {
            objectName: "tryAgain"
            width: parent.width
            visible: state.keyBlock
            label: L10n.text.setUpTryAgain
            actionable: state.canRetry
            onActivated: state.submit()
        },
        PrimaryButton {
            objectName: "continueButton"
            width: parent.width
            visible: !state.keyBlock
            label: state.continueLabel
            actionable: state.canContinue
            onActivated: state.submit()
        },
        Text {
            width: parent.width
            visible: !state.keyBlock
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: L10n.text.setUpNoPassword
            font: KivoText.caption.font
            color: KivoText.caption.color
        }
    ]
}
