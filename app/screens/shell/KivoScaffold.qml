// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import QtQuick.Layouts
import Kivo.Shell
import Kivo.Theme

// The shell's two layouts, by the width it is given. From 720 on: the sidebar column (a
// quarter of the width, 210 to 260, on the raised surface with a one-pixel divider at its
// end) and the pane beside it. Under 720: the selected tab's screen over the tab bar; the
// pane is left as it is.
//
//   tab        "chats", "transfers" or "you"
//   tabSelected(name)  the tab bar's choice
Rectangle {
    id: scaffold

    required property string tab
    required property Component chatsScreen
    required property Component transfersScreen
    required property Component youScreen
    required property Component sidebar
    required property Component pane

    signal tabSelected(string name)

    readonly property bool wide: ShellLayout.isWide(width)

    color: KivoTheme.pageBackground

    Loader {
        anchors.fill: parent
        active: scaffold.wide

        sourceComponent: Item {
            Rectangle {
                id: sidebarColumn

                objectName: "sidebarColumn"
                width: ShellLayout.sidebarWidth(scaffold.width)
                height: parent.height
                color: KivoTheme.raisedSurface

                Loader {
                    anchors.fill: parent
                    anchors.rightMargin: 1
                    sourceComponent: scaffold.sidebar
                }

                Rectangle {
                    objectName: "sidebarDivider"
                    anchors.right: parent.right
                    width: 1
                    height: parent.height
                    color: KivoTheme.hairline
                }
            }

            Loader {
                objectName: "paneArea"
                x: sidebarColumn.width
                width: parent.width - x
                height: parent.height
                clip: true
                sourceComponent: scaffold.pane
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: !scaffold.wide

        sourceComponent: ColumnLayout {
            spacing: 0

            Loader {
                objectName: "tabScreen"
                Layout.fillWidth: true
                Layout.fillHeight: true
                sourceComponent: scaffold.tab === "transfers" ? scaffold.transfersScreen
                               : scaffold.tab === "you" ? scaffold.youScreen : scaffold.chatsScreen
            }

            ShellTabBar {
                Layout.fillWidth: true
                tab: scaffold.tab
                onTabSelected: name => scaffold.tabSelected(name)
            }
        }
    }
}
