pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Layouts
import Kivo.L10n
import Kivo.Theme

// The narrow layout's bottom navigation: Chats, Transfers and You, 72 high on the raised
// surface. Each destination shows its glyph at 24 (filled in the text colour with the
// selection indicator behind it when selected, else muted) with its label under it.
//
//   tab        the selected tab's name
//   tabSelected(name)  a tap, Enter or Space on a tab
Rectangle {
    id: bar

    required property string tab

    signal tabSelected(string name)

    objectName: "_TabBar"
    implicitHeight: KivoTheme.tabBarHeight
    color: KivoTheme.raisedSurface

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Repeater {
            model: [
                { name: "chats", label: L10n.text.shellChats, glyph: KivoGlyph.Chat },
                { name: "transfers", label: L10n.text.shellTransfers, glyph: KivoGlyph.Swap },
                { name: "you", label: L10n.text.shellYou, glyph: KivoGlyph.User }
            ]

            delegate: Item {
                id: destination

                required property var modelData
                readonly property bool selected: bar.tab === modelData.name

                objectName: "tab:" + modelData.name
                Layout.fillWidth: true
                Layout.fillHeight: true
                activeFocusOnTab: true

                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.label
                Accessible.selected: selected
                Accessible.onPressAction: bar.tabSelected(modelData.name)
                Keys.onReturnPressed: bar.tabSelected(modelData.name)
                Keys.onSpacePressed: bar.tabSelected(modelData.name)

                Column {
                    anchors.centerIn: parent
                    spacing: 4

                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 64
                        height: 32
                        radius: 16
                        color: destination.selected ? KivoTheme.tabBarIndicator : "transparent"

                        KivoIcon {
                            anchors.centerIn: parent
                            size: 24
                            glyph: destination.modelData.glyph
                            filled: destination.selected
                            color: destination.selected ? KivoTheme.text : KivoTheme.mutedText
                        }
                    }

                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        textFormat: Text.PlainText
                        font.family: KivoText.micro.font.family
                        font.pointSize: KivoText.micro.font.pointSize
                        font.weight: destination.selected ? Font.DemiBold : Font.Medium
                        color: destination.selected ? KivoTheme.text : KivoTheme.mutedText
                        text: destination.modelData.label
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: bar.tabSelected(destination.modelData.name)
                }
            }
        }
    }
}
