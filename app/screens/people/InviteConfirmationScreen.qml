import QtQuick
import Kivo.Components
import Kivo.L10n
import Kivo.Navigation
import Kivo.Overlays
import Kivo.People
import Kivo.Theme

// The page an invite link opens: whose invite it is, "This is my device" and "Connect";
// "Not now" always. A failed look-up leaves one error line. From 720 wide everything is
// one centred column; narrower, the buttons stand at the bottom.
Rectangle {
    id: screen

    required property EngineScope scope
    required property string link
    property bool mine: false

    signal closeRequested()

    readonly property alias confirmation: confirmation
    readonly property bool wide: width >= Navigation.desktopMinWidth

    objectName: "InviteConfirmationScreen"
    color: KivoTheme.pageBackground

    function _close() {
        screen.closeRequested()
    }

    InviteConfirmation {
        id: confirmation

        objectName: "inviteConfirmation"
        scope: screen.scope
        link: screen.link
        startMine: screen.mine
        onConnected: toast => {
            KivoOverlays.showKivoToast(toast)
            screen._close()
        }
    }

    Flickable {
        id: scroller

        anchors.fill: parent
        clip: true
        contentHeight: Math.max(height, page.implicitHeight)
        boundsBehavior: Flickable.StopAtBounds

        Item {
            id: page

            readonly property real columnWidth: Math.min(420, scroller.width - 48)

            width: scroller.width
            height: scroller.contentHeight
            implicitHeight: screen.wide ? content.implicitHeight + buttons.implicitHeight + 104
                                        : content.implicitHeight + buttons.implicitHeight + 88

            Column {
                id: content

                x: (page.width - width) / 2
                y: screen.wide ? Math.max(40, (page.height - content.implicitHeight - buttons.implicitHeight - 24) / 2) : 40
                width: page.columnWidth
                spacing: 16

                Column {
                    visible: confirmation.state === LoadState.Loaded
                    width: parent.width
                    spacing: 16

                    KivoAvatar {
                        anchors.horizontalCenter: parent.horizontalCenter
                        username: confirmation.username
                        size: KivoAvatarSize.Large
                    }

                    Text {
                        objectName: "connectTitle"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: confirmation.title
                        font: KivoText.heading.font
                        color: KivoText.heading.color
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }

                    Text {
                        objectName: "connectExplanation"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: confirmation.explanation
                        font: KivoText.body.font
                        color: KivoTheme.mutedText
                    }

                    Item {
                        width: parent.width
                        implicitHeight: Math.max(toggleLabel.implicitHeight, toggle.implicitHeight)

                        Text {
                            id: toggleLabel

                            anchors.left: parent.left
                            anchors.right: toggle.left
                            anchors.rightMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                            text: L10n.text.inviteThisIsMyDevice
                            font: KivoText.body.font
                            color: KivoText.body.color
                            Accessible.ignored: true
                        }

                        KivoToggle {
                            id: toggle

                            objectName: "myDeviceToggle"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            label: L10n.text.inviteThisIsMyDevice
                            value: confirmation.mine
                            actionable: !confirmation.busy
                            onChangeRequested: value => confirmation.mine = value
                        }
                    }

                    ErrorLine {
                        objectName: "connectError"
                        visible: text !== ""
                        width: parent.width
                        text: confirmation.errorText
                    }
                }

                ErrorLine {
                    objectName: "previewError"
                    visible: confirmation.state === LoadState.Failed
                    width: parent.width
                    text: confirmation.failureText
                }
            }

            Column {
                id: buttons

                x: (page.width - width) / 2
                y: screen.wide ? content.y + content.implicitHeight + 24 : page.height - implicitHeight - 24
                width: page.columnWidth
                spacing: 8

                PrimaryButton {
                    objectName: "connect"
                    visible: confirmation.state === LoadState.Loaded
                    width: parent.width
                    label: L10n.text.inviteConnect
                    actionable: !confirmation.busy
                    onActivated: confirmation.connectInvite()
                }

                KivoTappable {
                    objectName: "notNow"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: L10n.text.inviteNotNow
                    onActivated: screen._close()

                    Text {
                        textFormat: Text.PlainText
                        text: L10n.text.inviteNotNow
                        font: KivoText.body.font
                        color: KivoTheme.mutedText
                    }
                }
            }
        }
    }
}
