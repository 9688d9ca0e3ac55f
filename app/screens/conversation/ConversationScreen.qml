// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import QtQuick.Window
import Kivo.Bubbles
import Kivo.Chats
import Kivo.Components
import Kivo.Composer
import Kivo.Conversation
import Kivo.L10n
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Theme
import Kivo.Transfers

// The conversation with one person (or, for "#guest", the files received from browsers):
// the header with the reachability, the notices, the timeline of day pills and file
// bubbles (newest at the foot), and the composer with its tray. On wide windows, when the
// person is a connected contact, files dropped on it join the draft and Ctrl+O picks some;
// a bubble's details open beside the column (or over it, with a closing barrier, when the
// column would be narrower than 480), and in a sheet on narrow windows.
Rectangle {
    id: screen

    required property EngineScope scope
    required property string peer
    required property TransferServices services
    // Set when the screen is a pushed page: its "Back".
    property bool canClose: false

    signal closeRequested()

    readonly property alias view: conversation
    readonly property alias timeline: timeline
    // The width is read in the expression, so the compiled binding follows the window's.
    readonly property bool wide: screen.Window.width > 0 && Navigation.isDesktopWidth(screen)
    readonly property bool acceptsFiles: wide && conversation.connected && !conversation.guest
    readonly property bool panelShown: wide && conversation.selectedId !== ""
    readonly property bool panelBeside: screen.width - 340 >= 480
    property bool dragging: false

    function openDetails(transferId, fileIndex) {
        if (screen.wide)
            conversation.select(transferId, fileIndex);
        else
            sheets.showTransferDetailsSheet(transferId, fileIndex);
    }

    function pickAlbum() {
        const route = albumSheets.showAlbumPicker(screen, conversation.sharedAlbums);
        route.finished.connect(value => {
            if (typeof value === "string" && value !== "")
                conversation.setAlbum(value);
        });
    }

    objectName: "ConversationScreen"
    color: KivoTheme.pageBackground

    ConversationView {
        id: conversation

        services: screen.services
        peer: screen.peer
        context: screen
        onAskMobileData: (title, body, waitText, sendText) => {
            const route = KivoOverlays.showKivoDialog(screen, title, body, [
                {label: waitText, value: "wait"},
                {label: sendText, value: "sendNow", primary: true}]);
            conversation.answerWith(route);
        }
    }

    TransferCalls {
        id: bubbleCalls

        services: screen.services
        context: screen
    }

    TransferSheets {
        id: sheets

        services: screen.services
        calls: bubbleCalls
        context: screen
    }

    AlbumSheets {
        id: albumSheets

        scope: screen.scope
    }

    Shortcut {
        sequence: "Ctrl+O"
        enabled: screen.acceptsFiles && screen.visible
        onActivated: conversation.pick()
    }

    DropArea {
        objectName: "conversationDrop"
        anchors.fill: parent
        enabled: screen.acceptsFiles
        onEntered: screen.dragging = true
        onExited: screen.dragging = false
        onDropped: drop => {
            screen.dragging = false;
            conversation.addDropped(drop.urls.map(u => u.toString()));
            drop.accept(Qt.CopyAction);
        }
    }

    // The conversation column keeps its items (timeline position, inputs) whether the
    // panel stands beside it, over it or not at all.
    Item {
        id: column

        objectName: "conversationColumn"
        width: screen.panelShown && screen.panelBeside ? screen.width - 340 : screen.width
        height: screen.height

        Rectangle {
            id: header

            objectName: "conversationHeader"
            width: parent.width
            height: bar.implicitHeight
            color: KivoTheme.raisedSurface

            KivoTopBar {
                id: bar

                anchors.fill: parent
                title: conversation.title
                titleStyle: KivoText.monoLarge
                canGoBack: screen.canClose
                onBackRequested: screen.closeRequested()
                subtitle: statusRow

                property Item statusRow: Row {
                    spacing: 6

                    StatusDot {
                        objectName: "statusDot"
                        anchors.verticalCenter: parent.verticalCenter
                        presence: conversation.dot === PeerRoute.Offline ? Presence.Offline : Presence.Online
                        colour: conversation.dot === PeerRoute.Relayed ? KivoTheme.accent : undefined
                    }

                    Text {
                        objectName: "conversationStatus"
                        width: Math.max(0, parent.width - 13)
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                        text: conversation.status
                        font: KivoText.status.font
                        color: KivoText.status.color
                    }
                }
            }

            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: KivoTheme.hairline
            }
        }

        Column {
            id: notices

            anchors.top: header.bottom
            x: 16
            width: parent.width - 32
            spacing: 10
            topPadding: conversation.linkOffline || conversation.keyChanged ? 10 : 0

            ConnectionBanner {
                visible: conversation.linkOffline
                width: notices.width
            }

            NoticeBanner {
                objectName: "keyChangedNotice"
                visible: conversation.keyChanged
                width: notices.width
                text: conversation.keyChangedText
                tone: KivoTone.Failed
            }
        }

        Item {
            id: timelineArea

            anchors.top: notices.bottom
            anchors.bottom: composerLoader.top
            width: parent.width
            onHeightChanged: timeline.fit()

            ListView {
                id: timeline

                objectName: "timeline"
                x: 16
                width: parent.width - 32
                // Shrinks to its content, at the top of the area, while short (set, not
                // bound: the content's height follows the delegates the height makes).
                function fit() {
                    timeline.height = Math.min(timelineArea.height, timeline.contentHeight + timeline.topMargin + timeline.bottomMargin);
                }
                onContentHeightChanged: fit()
                Component.onCompleted: fit()
                topMargin: 14
                bottomMargin: 14
                clip: true
                spacing: 10
                verticalLayoutDirection: ListView.BottomToTop
                boundsBehavior: Flickable.StopAtBounds
                model: conversation.timeline
                Accessible.role: Accessible.List

                delegate: Item {
                    id: entry

                    required property int kind
                    required property string key
                    required property string transferId
                    required property int fileIndex
                    required property string dayText

                    objectName: key
                    width: ListView.view.width
                    height: kind === TimelineKind.Day ? day.implicitHeight : bubble.implicitHeight

                    DaySeparator {
                        id: day

                        visible: entry.kind === TimelineKind.Day
                        width: entry.width
                        text: entry.dayText
                    }

                    Loader {
                        id: bubble

                        active: entry.kind === TimelineKind.File
                        width: entry.width
                        sourceComponent: BubbleTile {
                            width: entry.width
                            services: screen.services
                            calls: bubbleCalls
                            transferId: entry.transferId
                            fileIndex: entry.fileIndex
                            widthShare: screen.wide ? 0.6 : 0.88
                            onDetailsRequested: (id, index) => screen.openDetails(id, index)
                            onMenuRequested: (id, index) => sheets.showTransferMenu(id, index)
                        }
                    }
                }

                // While the newest entry is in view, a new one keeps it there.
                property bool atNewest: true
                onMovementEnded: atNewest = timeline.atYEnd
                onCountChanged: {
                    if (atNewest)
                        Qt.callLater(() => timeline.positionViewAtBeginning());
                }
            }
        }

        Loader {
            id: composerLoader

            anchors.bottom: parent.bottom
            width: parent.width
            height: item ? (item as Item).implicitHeight : 0
            active: !conversation.guest
            sourceComponent: Composer {
                width: composerLoader.width
                username: screen.peer
                connected: conversation.connected
                canSend: conversation.canSend
                onAttachRequested: conversation.pick()
                onHintActivated: conversation.pick()
                onSendRequested: conversation.send()
                tray: conversation.trayFiles.length > 0 ? trayComponent : null
            }
        }

        Component {
            id: trayComponent

            ComposerTray {
                files: conversation.trayFiles
                onRemoveRequested: index => conversation.removeAt(index)
                onRenameRequested: (index, stem) => conversation.rename(index, stem)
                note: conversation.note
                onNoteEdited: text => conversation.setNote(text)
                albumName: conversation.albumName
                canPickAlbum: conversation.sharedAlbums.length > 0
                onAlbumPickRequested: screen.pickAlbum()
                onAlbumRemoveRequested: conversation.removeAlbum()
            }
        }
    }

    // Over the column when it would be too narrow beside the panel: a barrier that closes it.
    Rectangle {
        objectName: "panelBarrier"
        visible: screen.panelShown && !screen.panelBeside
        anchors.fill: parent
        color: KivoTheme.scrim
        Accessible.role: Accessible.Button
        Accessible.name: L10n.text.transferDetailsClose

        MouseArea {
            anchors.fill: parent
            onClicked: conversation.clearSelection()
        }
    }

    Loader {
        id: panel

        anchors.right: parent.right
        width: 340
        height: parent.height
        active: screen.panelShown
        sourceComponent: TransferDetailsPanel {
            height: panel.height
            services: screen.services
            transferId: conversation.selectedId
            fileIndex: conversation.selectedFile
            canClose: true
            onCloseRequested: conversation.clearSelection()
        }
    }

    DropOverlay {
        anchors.fill: parent
        visible: screen.dragging
        text: conversation.dropText
    }
}
