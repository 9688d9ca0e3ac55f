// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import Kivo.Chats
import Kivo.Components
import QtQuick.Layouts
import Kivo.L10n
import Kivo.Navigation
import Kivo.Shell
import Kivo.Theme

// The wide layout's sidebar, top to bottom: the header ("Chats", the search toggle unless
// there is no one, "Add a person"), the search field while the search is open, the chats
// list in its compact form (nothing when there is no one), the transfers summary row and
// the you row. Its search starts closed and empty each time it is made.
Item {
    id: sidebar

    required property EngineScope scope
    required property ShellView view

    objectName: "_Sidebar"

    SidebarSearch {
        id: search
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 0

            Item {
                implicitWidth: 8
            }

            Text {
                objectName: "sidebarTitle"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font: KivoText.titleSmall.font
                color: KivoText.titleSmall.color
                text: L10n.text.shellChats
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }

            IconCircleButton {
                objectName: "sidebarSearch"
                visible: !sidebar.view.noOne
                glyph: KivoGlyph.Search
                label: L10n.text.shellSearch
                actionable: visible
                onActivated: search.toggle()
            }

            IconCircleButton {
                objectName: "sidebarAddPerson"
                glyph: KivoGlyph.Plus
                primary: true
                label: L10n.text.shellAddPerson
                onActivated: Navigation.openAddPerson(sidebar)
            }
        }

        Loader {
            objectName: "sidebarSearchField"
            Layout.fillWidth: true
            active: search.open && !sidebar.view.noOne
            visible: active

            sourceComponent: KivoTextField {
                hint: L10n.text.shellSearch
                label: L10n.text.shellSearch
                autofocus: true
                text: search.query
                onEdited: text => search.query = text
            }
        }

        Loader {
            objectName: "sidebarList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            active: !sidebar.view.noOne

            sourceComponent: ChatList {
                scope: sidebar.scope
                compact: true
                query: search.query
                selectedPeer: sidebar.view.selectedPeer
                selectedAlbum: sidebar.view.selectedAlbum
            }
        }

        TransfersSummaryRow {
            Layout.fillWidth: true
            scope: sidebar.scope
            selected: sidebar.view.paneKind === "transfers"
            actionable: true
            onActivated: sidebar.view.showTransfers()
        }

        YouRow {
            Layout.fillWidth: true
            username: sidebar.view.username
            title: sidebar.view.youTitle
            selected: sidebar.view.paneKind === "you"
            actionable: true
            onActivated: sidebar.view.showYou()
        }
    }
}
