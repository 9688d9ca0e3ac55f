// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import Kivo.Bubbles
import Kivo.Conversation
import Kivo.Transfers

// One file of one transfer in the timeline: nothing when the transfer or its file is gone,
// else its FileBubble with the actions the transfer allows; each call runs through the
// conversation's transfer calls, whose failures toast.
Item {
    id: tile

    required property TransferServices services
    required property TransferCalls calls
    required property string transferId
    required property int fileIndex
    required property real widthShare
    readonly property alias bubble: tileState

    // The details and the menu of this file.
    signal detailsRequested(string transferId, int fileIndex)
    signal menuRequested(string transferId, int fileIndex)

    objectName: transferId + "/" + fileIndex
    implicitHeight: loader.item ? (loader.item as Item).implicitHeight : 0

    ConversationBubble {
        id: tileState

        services: tile.services
        transferId: tile.transferId
        fileIndex: tile.fileIndex
    }

    Loader {
        id: loader

        width: tile.width
        active: tileState.present
        sourceComponent: FileBubble {
            objectName: "fileBubble"
            width: tile.width
            item: tileState.file
            widthShare: tile.widthShare
            canPause: tileState.canPause
            canResume: tileState.canResume
            canSendAgain: tileState.canSendAgain
            canRetry: tileState.canRetry
            canDownloadNow: tileState.canDownloadNow
            onTapped: tile.detailsRequested(tile.transferId, tile.fileIndex)
            onMenuRequested: tile.menuRequested(tile.transferId, tile.fileIndex)
            onPauseRequested: tile.calls.pause(tile.transferId)
            onResumeRequested: tile.calls.resume(tile.transferId)
            onSendAgainRequested: tile.calls.sendAgainOrPick(tile.transferId, false)
            onRetryRequested: tile.calls.retry(tile.transferId)
            onDownloadNowRequested: tile.calls.accept(tile.transferId)
        }
    }
}
