import QtQuick
import QtQuick.Controls
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Transfers

// The details beside a list on wide windows: 340 wide, a hairline on its start edge, a
// header row with "Transfer details" and the close button, then the details scrolling.
Rectangle {
    id: panel

    property TransferServices services: null
    property string transferId: ""
    property int fileIndex: -1
    property bool canClose: false

    signal closeRequested()

    objectName: "transferDetailsPanel"
    implicitWidth: 340
    width: 340
    color: KivoTheme.raisedSurface

    Rectangle {
        width: 1
        height: parent.height
        color: KivoTheme.hairline
    }

    Flickable {
        id: flick

        anchors.fill: parent
        anchors.leftMargin: 18
        anchors.topMargin: 6
        anchors.rightMargin: 6
        contentHeight: content.implicitHeight + 20
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: content

            width: flick.width
            spacing: 14

            Item {
                width: parent.width
                height: close.height

                Text {
                    objectName: "panelTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - close.width
                    text: L10n.text.transferDetailsTitle
                    textFormat: Text.PlainText
                    font: KivoText.caption.font
                    lineHeight: KivoText.caption.lineHeight
                    color: KivoText.caption.color
                    elide: Text.ElideRight
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }

                KivoTappable {
                    id: close

                    objectName: "panelClose"
                    anchors.right: parent.right
                    label: L10n.text.transferDetailsClose
                    actionable: panel.canClose
                    onActivated: panel.closeRequested()

                    KivoIcon {
                        glyph: KivoGlyph.Close
                        size: 18
                        color: KivoTheme.mutedText
                    }
                }
            }

            TransferDetailsView {
                width: parent.width - 12
                services: panel.services
                transferId: panel.transferId
                fileIndex: panel.fileIndex
                wide: true
            }
        }
    }
}
