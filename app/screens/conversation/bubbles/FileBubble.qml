import QtQuick
import Kivo.Theme
import Kivo.Components
import Kivo.Bubbles

// One file of a transfer in a conversation: its tile (a ring while it moves or is paused,
// a pause or play overlay when that action is given), its shortened name, its status line,
// the transfer's note on the last file, at most one text action, and the time with the
// delivery tick on outgoing files. It spans the width the timeline gives it (W) and puts
// its bubble at the end edge when outgoing, at the start edge when incoming. What it shows
// and how wide it is come from BubbleView.
//
//   FileBubble {
//       width: ListView.view.width
//       item: model.file                    // a fileItem
//       widthShare: wide ? 0.6 : 0.88
//       canRetry: true                      // each action optional: false gives none
//       onTapped: openDetails()
//       onRetryRequested: retry()
//   }
Item {
    id: bubble

    required property fileItem item
    property bool canPause: false
    property bool canResume: false
    property bool canSendAgain: false
    property bool canRetry: false
    property bool canDownloadNow: false
    // The part of W the bubble may always take.
    property real widthShare: 0.6

    // The state word with the time left, and the size part.
    readonly property string stateLabel: view.stateLabel
    readonly property string sizeLabel: view.sizeLabel

    signal tapped()
    // A long press and a secondary click.
    signal menuRequested()
    signal pauseRequested()
    signal resumeRequested()
    signal sendAgainRequested()
    signal retryRequested()
    signal downloadNowRequested()

    objectName: "fileBubble"
    implicitHeight: body.height

    BubbleView {
        id: view

        item: bubble.item
        available: bubble.width
        widthShare: bubble.widthShare
        hasPause: bubble.canPause
        hasResume: bubble.canResume
        hasSendAgain: bubble.canSendAgain
        hasRetry: bubble.canRetry
        hasDownloadNow: bubble.canDownloadNow
    }

    Item {
        id: body

        // The column right of the tile.
        readonly property real nameWidth: Math.max(0, width - 84)
        readonly property real naturalWidth: 24 + Math.max(
            60 + Math.max(view.nameWidth, status.naturalWidth),
            noteText.visible ? noteText.implicitWidth : 0,
            actionButton.visible ? actionButton.implicitWidth : 0,
            stamp.implicitWidth)

        objectName: "bubbleBody"
        width: view.fixedWidth ? view.bubbleWidth : Math.min(view.bubbleWidth, Math.ceil(naturalWidth))
        height: content.height + 20
        x: view.outgoing ? bubble.width - width : 0
        activeFocusOnTab: true

        Accessible.role: Accessible.Grouping
        Accessible.name: view.fullName

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                event.accepted = true;
                if (!event.isAutoRepeat)
                    bubble.tapped();
            } else if (event.key === Qt.Key_Menu) {
                event.accepted = true;
                bubble.menuRequested();
            }
        }

        Rectangle {
            objectName: "bubbleFill"
            anchors.fill: parent
            radius: 18
            color: view.outgoing ? "#0A2A35" : "#1E293B"
        }
        // The smaller bottom corner on the sender's side.
        Item {
            width: 18
            height: 18
            anchors.bottom: parent.bottom
            x: view.outgoing ? parent.width - width : 0
            clip: true

            Rectangle {
                width: 36
                height: 36
                radius: 6
                anchors.bottom: parent.bottom
                x: view.outgoing ? parent.width - width : 0
                color: view.outgoing ? "#0A2A35" : "#1E293B"
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: 18
            visible: body.activeFocus
            color: KivoTheme.hairline
        }

        // Under the parts, so that the overlay and the text action keep their own taps.
        MouseArea {
            objectName: "bubbleArea"
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            cursorShape: Qt.PointingHandCursor
            onClicked: (mouse) => {
                if (mouse.button === Qt.RightButton)
                    bubble.menuRequested();
                else
                    bubble.tapped();
            }
            onPressAndHold: bubble.menuRequested()
        }

        Column {
            id: content

            x: 12
            y: 10
            width: body.width - 24
            spacing: 6

            Row {
                objectName: "tileRow"
                width: content.width
                spacing: 10

                Item {
                    width: 50
                    height: 50

                    KivoFileTile {
                        objectName: "fileTile"
                        name: view.fullName
                        progress: view.ring ? view.progress : undefined
                        paused: view.paused
                        overlay: view.overlay === BubbleAction.Pause ? pauseIcon : view.overlay === BubbleAction.Resume ? playIcon : null
                    }
                    // Without an overlay, a ring speaks its percent.
                    Item {
                        objectName: "tile"
                        anchors.fill: parent
                        visible: view.overlay === BubbleAction.None && view.ring
                        Accessible.role: Accessible.ProgressBar
                        Accessible.name: view.percentText
                    }
                    KivoTappable {
                        objectName: "tileOverlay"
                        anchors.centerIn: parent
                        visible: view.overlay !== BubbleAction.None
                        label: view.overlayLabel
                        actionable: visible
                        onActivated: {
                            if (view.overlay === BubbleAction.Pause)
                                bubble.pauseRequested();
                            else
                                bubble.resumeRequested();
                        }

                        Item {
                            width: 50
                            height: 50
                        }
                    }
                }

                Column {
                    width: body.nameWidth
                    anchors.verticalCenter: parent.verticalCenter

                    Text {
                        id: nameText

                        objectName: "bubbleName"
                        width: body.nameWidth
                        text: view.name
                        textFormat: Text.PlainText
                        maximumLineCount: 1
                        // Only "…" alone can be wider than the column.
                        elide: Text.ElideRight
                        font: KivoText.bodyStrong.font
                        color: KivoText.bodyStrong.color
                        lineHeight: KivoText.bodyStrong.lineHeight
                        Accessible.name: view.fullName
                    }

                    BubbleStatus {
                        id: status

                        source: view
                        width: body.nameWidth
                    }
                }
            }

            Text {
                id: noteText

                objectName: "bubbleNote"
                width: content.width
                visible: view.note !== ""
                text: view.note
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font: KivoText.body.font
                color: KivoText.body.color
                lineHeight: KivoText.body.lineHeight
            }

            KivoTappable {
                id: actionButton

                objectName: "bubbleAction"
                visible: view.action !== BubbleAction.None
                alignment: Qt.AlignLeft | Qt.AlignVCenter
                label: view.actionLabel
                actionable: visible
                onActivated: {
                    if (view.action === BubbleAction.SendAgain)
                        bubble.sendAgainRequested();
                    else if (view.action === BubbleAction.Retry)
                        bubble.retryRequested();
                    else
                        bubble.downloadNowRequested();
                }

                Text {
                    text: view.actionLabel
                    textFormat: Text.PlainText
                    font: KivoText.status.font
                    lineHeight: KivoText.status.lineHeight
                    color: KivoTheme.accent
                }
            }

            Row {
                id: stamp

                objectName: "bubbleStamp"
                x: content.width - width
                spacing: 4
                Accessible.ignored: true

                Text {
                    objectName: "bubbleTime"
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.time
                    textFormat: Text.PlainText
                    font: KivoText.micro.font
                    color: KivoText.micro.color
                    lineHeight: KivoText.micro.lineHeight
                    Accessible.ignored: true
                }
                KivoIcon {
                    objectName: "bubbleTick:" + view.tick
                    anchors.verticalCenter: parent.verticalCenter
                    visible: view.tick !== ""
                    glyph: view.tick === "saved" ? KivoGlyph.CheckDouble : KivoGlyph.Check
                    size: 14
                    color: KivoTheme.success
                }
            }
        }
    }

    Component {
        id: pauseIcon

        KivoIcon {
            glyph: KivoGlyph.Pause
            size: 18
            color: KivoTheme.text
        }
    }

    Component {
        id: playIcon

        KivoIcon {
            glyph: KivoGlyph.Play
            size: 18
            color: KivoTheme.text
        }
    }
}
