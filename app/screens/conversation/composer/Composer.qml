import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Composer

// The bar at the foot of a conversation: the attach button, the hint pill with the send
// button in it, and the tray above them while there is one. It keeps no state; the
// conversation passes every value in and handles its signals.
//   username      the peer, without "@"
//   canSend       false: the send button is dimmed and inert
//   attachRequested(), hintActivated(), sendRequested(): the attach button, a tap on the
//                 hint, the send button
//   tray          a Component (a ComposerTray) or null when the draft has no files
//   connected     false: everything dimmed to 40%, no input, no focus, no tray
Rectangle {
    id: composer

    required property string username
    property bool canSend: false
    property Component tray: null
    property bool connected: true
    // The tray as made, or null.
    readonly property Item trayItem: trayLoader.item as Item

    signal attachRequested()
    signal hintActivated()
    signal sendRequested()

    objectName: "composer"
    implicitHeight: column.implicitHeight + 6 + 10
    color: "transparent"
    opacity: connected ? 1 : 0.4
    enabled: connected
    activeFocusOnTab: false

    Rectangle {
        objectName: "composerTopBorder"
        anchors.top: parent.top
        width: parent.width
        height: 1
        color: KivoTheme.hairline
    }

    Item {
        id: column

        x: 12
        y: 6
        width: composer.width - 24
        implicitHeight: trayHolder.height + bar.height

        Item {
            id: trayHolder

            objectName: "trayHolder"
            visible: trayLoader.item !== null
            width: column.width
            height: trayLoader.item ? (trayLoader.item as Item).implicitHeight + 8 : 0

            Loader {
                id: trayLoader

                x: 4
                y: 4
                width: parent.width - 8
                active: composer.connected && composer.tray !== null
                sourceComponent: composer.tray
            }
        }

        Item {
            id: bar

            y: trayHolder.height
            width: column.width
            height: 44

            IconCircleButton {
                id: attach

                objectName: "attachButton"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                glyph: KivoGlyph.Plus
                label: L10n.text.composerAttach
                diameter: 36
                background: KivoTheme.overlaySurface
                onActivated: composer.attachRequested()
            }

            Rectangle {
                id: pill

                objectName: "hintPill"
                anchors.left: attach.right
                anchors.leftMargin: 4
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                height: 44
                radius: height / 2
                color: KivoTheme.raisedSurface
                border.width: 1
                border.color: KivoTheme.hairline

                KivoTappable {
                    id: hint

                    objectName: "composerHint"
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.right: send.left
                    anchors.rightMargin: 4
                    height: parent.height
                    alignment: Qt.AlignLeft | Qt.AlignVCenter
                    label: hintText.text
                    onActivated: composer.hintActivated()

                    Text {
                        id: hintText

                        width: hint.width
                        textFormat: Text.PlainText
                        text: L10n.composerHint(composer.username)
                        font: KivoText.body.font
                        color: KivoTheme.mutedText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                    }
                }

                IconCircleButton {
                    id: send

                    objectName: "sendButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: KivoGlyph.Up
                    label: L10n.text.composerSend
                    primary: true
                    diameter: 32
                    actionable: composer.canSend
                    onActivated: composer.sendRequested()
                }
            }
        }
    }
}
