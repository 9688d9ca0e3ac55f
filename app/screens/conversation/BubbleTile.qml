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
    // (transferId, fileIndex) => ...: the details and the menu.
    required property var openDetails
    required property var openMenu

    readonly property alias bubble: tileState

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
            tapAction: () => tile.openDetails(tile.transferId, tile.fileIndex)
            menuAction: () => tile.openMenu(tile.transferId, tile.fileIndex)
            pauseAction: tileState.canPause ? () => tile.calls.pause(tile.transferId) : null
            resumeAction: tileState.canResume ? () => tile.calls.resume(tile.transferId) : null
            sendAgainAction: tileState.canSendAgain ? () => tile.calls.sendAgainOrPick(tile.transferId, false) : null
            retryAction: tileState.canRetry ? () => tile.calls.retry(tile.transferId) : null
            downloadNowAction: tileState.canDownloadNow ? () => tile.calls.accept(tile.transferId) : null
        }
    }
}
