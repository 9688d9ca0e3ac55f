import QtQuick
import Kivo.Chats
import Kivo.Components
import Kivo.L10n
import Kivo.Navigation
import Kivo.Theme

// The Chats tab: the title with "Search" (unless there is no one) and "Add a person", the
// search field while the search is open, then the full chats list, or ChatsEmpty when
// there are no contacts and no guest transfers. Closing the search clears the query.
Rectangle {
    id: screen

    required property EngineScope scope
    property bool searchOpen: false
    property string query: ""

    function toggleSearch() {
        screen.searchOpen = !screen.searchOpen
        if (!screen.searchOpen)
            screen.query = ""
    }

    objectName: "ChatsScreen"
    color: KivoTheme.pageBackground

    KivoScreenTitle {
        id: title

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        title: L10n.text.chatsTitle
        actions: list.noOne ? [addButton] : [searchButton, addButton]

        property Item searchButton: IconCircleButton {
            objectName: "chatsSearch"
            glyph: KivoGlyph.Search
            label: L10n.text.chatsSearch
            diameter: 36
            onActivated: screen.toggleSearch()
        }
        property Item addButton: IconCircleButton {
            objectName: "chatsAddPerson"
            glyph: KivoGlyph.Plus
            label: L10n.text.chatsAddPerson
            primary: true
            diameter: 36
            onActivated: Navigation.openAddPerson(screen)
        }
    }

    Loader {
        id: search

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: title.bottom
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        active: screen.searchOpen && !list.noOne
        height: active && item ? (item as Item).implicitHeight : 0

        sourceComponent: KivoTextField {
            objectName: "chatsSearchField"
            hint: L10n.text.chatsSearch
            label: L10n.text.chatsSearch
            autofocus: true
            onEdited: text => screen.query = text
        }
    }

    ChatList {
        id: list

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: search.bottom
        anchors.bottom: parent.bottom
        visible: !noOne
        scope: screen.scope
        query: screen.query
        leftPadding: 16
        rightPadding: 16
        bottomPadding: 16
        topPadding: 4
    }

    ChatsEmpty {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: title.bottom
        anchors.bottom: parent.bottom
        visible: list.noOne
    }
}
