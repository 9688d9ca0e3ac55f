// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import Kivo.Chats
import Kivo.Components
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Theme

// The chats list: sections of devices and pinned albums, albums with "New album", and
// people with the guest chat (ChatListModel). Compact in the sidebar (selection shown, no
// dividers), full on the Chats tab, pick mode in the share target (a tap emits
// picked with the username; no menus). A tap opens the chat or album; a secondary
// click opens the contact or album menu.
Item {
    id: list

    required property EngineScope scope
    property string query: ""
    property bool compact: false
    property string selectedPeer: ""
    property string selectedAlbum: ""
    property bool pickMode: false
    property bool shrink: false
    property real leftPadding: 0
    property real rightPadding: 0
    property real topPadding: 0
    property real bottomPadding: 0

    readonly property bool noOne: rows.noOne
    readonly property alias view: view

    signal picked(string username)

    objectName: "ChatList"
    implicitWidth: 320
    implicitHeight: shrink ? view.contentHeight + topPadding + bottomPadding : 400

    readonly property ChatListModel model: ChatListModel {
        id: rows

        scope: list.scope
        query: list.query
        compact: list.compact
        pickMode: list.pickMode
        selectedPeer: list.selectedPeer
        selectedAlbum: list.selectedAlbum
    }

    ListView {
        id: view

        objectName: "chatListView"
        anchors.fill: parent
        anchors.leftMargin: list.leftPadding
        anchors.rightMargin: list.rightPadding
        anchors.topMargin: list.topPadding
        anchors.bottomMargin: list.bottomPadding
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: !list.shrink
        model: rows
        // No reuse: a row's calls go with it, so a failure after the row went toasts nothing.
        reuseItems: false

        delegate: Item {
            id: entry

            required property int kind
            required property string key
            required property string title
            required property bool tight
            required property string lineText
            required property int tone
            required property int presence
            required property int rangeStart
            required property int rangeLength
            required property string time
            required property bool divider
            required property bool selected
            required property string username
            required property bool myDevice
            required property string albumId
            required property bool pinned

            readonly property bool isContact: kind === ChatListModel.Device || kind === ChatListModel.Person
            readonly property bool hasMenu: !list.pickMode && (isContact || kind === ChatListModel.Album)

            function tap() {
                if (entry.isContact) {
                    if (list.pickMode)
                        list.picked(entry.username)
                    else
                        Navigation.openChat(list, entry.username)
                } else if (entry.kind === ChatListModel.Guest) {
                    Navigation.openChat(list, entry.username)
                } else if (entry.kind === ChatListModel.Album) {
                    Navigation.openAlbum(list, entry.albumId)
                } else if (entry.kind === ChatListModel.NewAlbum) {
                    sheets.showNewAlbumSheet(entry)
                }
            }

            function openMenu() {
                if (!entry.hasMenu)
                    return
                if (entry.isContact)
                    KivoOverlays.showKivoSheet(entry, contactMenu)
                else
                    sheets.showAlbumMenu(entry, entry.albumId)
            }

            objectName: key
            width: ListView.view.width
            height: loader.item ? (loader.item as Item).implicitHeight : 0

            Loader {
                id: loader

                width: parent.width
                sourceComponent: {
                    switch (entry.kind) {
                    case ChatListModel.Section:
                        return sectionRow
                    case ChatListModel.NewAlbum:
                        return newAlbumRow
                    default:
                        return list.compact ? compactRow : fullRow
                    }
                }
            }

            // The secondary click: the row's own tap takes the primary button only.
            TapHandler {
                enabled: entry.hasMenu
                acceptedButtons: Qt.RightButton
                onTapped: entry.openMenu()
            }

            ContactCalls {
                id: contactCalls

                scope: list.scope
                onToast: text => KivoOverlays.showKivoToast(text)
            }

            AlbumSheets {
                id: sheets

                scope: list.scope
            }

            Component {
                id: contactMenu

                ContactMenuSheet {
                    username: entry.username
                    calls: contactCalls
                }
            }

            Component {
                id: sectionRow

                SectionLabel {
                    text: entry.title
                    tight: entry.tight
                    inset: list.compact
                }
            }

            Component {
                id: newAlbumRow

                NewAlbumRow {
                    compact: list.compact
                    onActivated: entry.tap()
                }
            }

            Component {
                id: compactRow

                KivoListRow {
                    compact: true
                    title: entry.title
                    mono: entry.isContact || entry.kind === ChatListModel.Guest
                    titleTone: KivoTone.High
                    subtitle: entry.lineText
                    subtitleTone: entry.tone
                    presence: entry.presence >= 0 ? entry.presence : undefined
                    selected: entry.selected
                    actionable: true
                    onActivated: entry.tap()
                    leading: KivoAvatar {
                        size: KivoAvatarSize.Compact
                        username: entry.isContact ? entry.username : ""
                        glyph: entry.kind === ChatListModel.Album ? KivoGlyph.File
                             : entry.kind === ChatListModel.Guest ? KivoGlyph.User
                             : entry.myDevice ? KivoGlyph.Phone : undefined
                    }
                    // The album's "Pinned".
                    property Item pinnedTime: KivoRowTime {
                        objectName: "rowTime"
                        text: entry.time
                    }
                    trailing: entry.kind === ChatListModel.Album && entry.time !== "" ? pinnedTime : null
                }
            }

            Component {
                id: fullRow

                PhoneChatRow {
                    title: entry.title
                    mono: entry.isContact
                    lineText: entry.lineText
                    tone: entry.tone
                    presence: entry.presence
                    rangeStart: entry.rangeStart
                    rangeLength: entry.rangeLength
                    time: entry.time
                    divider: entry.divider
                    onActivated: entry.tap()
                    avatar: KivoAvatar {
                        size: KivoAvatarSize.Row
                        username: entry.isContact ? entry.username : ""
                        glyph: entry.kind === ChatListModel.Album ? KivoGlyph.File
                             : entry.kind === ChatListModel.Guest ? KivoGlyph.User
                             : entry.myDevice ? KivoGlyph.Phone : undefined
                    }
                }
            }
        }
    }
}
