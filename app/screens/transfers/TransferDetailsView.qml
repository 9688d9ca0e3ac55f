import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Transfers

// Everything known about one transfer, or one file of it: the header, the state block,
// the figures, where it was saved or why it failed, and the buttons that fit its state
// (none for a guest's transfer). Nothing when the transfer is gone.
Column {
    id: view

    property TransferServices services: null
    property string transferId: ""
    property int fileIndex: -1
    // Whether the window is wide: "Send again" then stays in this layout.
    property bool wide: true
    // Where a failure of "Send again" shows when this view has gone first (the sheet's
    // opener); null: this view.
    property QtObject sendContext: null

    readonly property alias item: item

    // Emitted before "Send again" runs (the sheet closes itself first).
    signal sendingAgain()

    function run(action) {
        const id = view.transferId;
        if (action === TransferAction.Open) calls.open(id, view.fileIndex);
        else if (action === TransferAction.ShowInFolder) calls.reveal(id, view.fileIndex);
        else if (action === TransferAction.SendAgain) {
            const wide = view.wide;
            const svc = sendCalls;
            view.sendingAgain();
            svc.sendAgainOrPick(id, !wide);
        }
        else if (action === TransferAction.Retry) calls.retry(id);
        else if (action === TransferAction.DownloadNow) calls.accept(id);
        else if (action === TransferAction.Resume) calls.resume(id);
        else if (action === TransferAction.Pause) calls.pause(id);
        else if (action === TransferAction.Cancel) calls.cancel(id);
    }

    objectName: "transferDetails"
    visible: item.present
    spacing: 14

    TransferItem {
        id: item

        services: view.services
        transferId: view.transferId
        fileIndex: view.fileIndex
        details: true
    }

    TransferCalls {
        id: calls

        services: view.services
        context: view
    }

    // "Send again" outlives a sheet that closes first.
    TransferCalls {
        id: sendCalls

        services: view.services
        context: view.sendContext ? view.sendContext : view
    }

    Column {
        objectName: "detailsHeader"
        width: view.width
        visible: item.present
        Accessible.role: Accessible.StaticText
        Accessible.name: item.headerTitle + ", " + item.peer

        Text {
            objectName: "detailsTitle"
            width: parent.width
            text: item.headerTitle
            textFormat: Text.PlainText
            font: KivoText.titleSmall.font
            lineHeight: KivoText.titleSmall.lineHeight
            color: KivoText.titleSmall.color
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            Accessible.ignored: true
        }

        Text {
            objectName: "detailsPeer"
            width: parent.width
            text: item.peer
            textFormat: Text.PlainText
            font: KivoText.caption.font
            lineHeight: KivoText.caption.lineHeight
            color: KivoText.caption.color
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.ignored: true
        }
    }

    // The state block: a finished word and size, a held word and deadline, or progress.
    Item {
        objectName: "stateFinished"
        visible: item.present && item.stateKind === TransferStateKind.Finished
        width: view.width
        height: visible ? finishedWord.implicitHeight : 0

        Text {
            id: finishedWord

            objectName: "stateWord"
            text: item.stateWord
            textFormat: Text.PlainText
            font: KivoText.titleSmall.font
            lineHeight: KivoText.titleSmall.lineHeight
            color: KivoTheme.tone(item.stateTone)
        }

        Text {
            objectName: "stateSize"
            anchors.baseline: finishedWord.baseline
            x: finishedWord.implicitWidth + 8
            text: item.stateSize
            textFormat: Text.PlainText
            font: KivoText.monoSmall.font
            lineHeight: KivoText.monoSmall.lineHeight
            color: KivoText.monoSmall.color
        }
    }

    Column {
        objectName: "stateHeld"
        visible: item.present && item.stateKind === TransferStateKind.Held
        width: view.width

        Text {
            objectName: "heldWord"
            width: parent.width
            text: item.stateWord
            textFormat: Text.PlainText
            font: KivoText.titleSmall.font
            lineHeight: KivoText.titleSmall.lineHeight
            color: KivoTheme.warning
            wrapMode: Text.Wrap
        }

        Text {
            objectName: "heldDeadline"
            width: parent.width
            visible: item.deadline !== ""
            text: item.deadline
            textFormat: Text.PlainText
            font: KivoText.caption.font
            lineHeight: KivoText.caption.lineHeight
            color: KivoText.caption.color
            wrapMode: Text.Wrap
        }
    }

    Column {
        objectName: "stateProgress"
        visible: item.present && item.stateKind === TransferStateKind.Progress
        width: view.width
        spacing: 8

        Text {
            objectName: "waitsForWifi"
            visible: item.waitsForWifi
            text: L10n.text.stateWaitingForWifi
            textFormat: Text.PlainText
            font: KivoText.body.font
            lineHeight: KivoText.body.lineHeight
            color: KivoTheme.warning
        }

        Item {
            width: parent.width
            height: percent.implicitHeight

            Text {
                id: percent

                objectName: "detailsPercent"
                text: item.percentText
                textFormat: Text.PlainText
                font: KivoText.monoDisplay.font
                lineHeight: KivoText.monoDisplay.lineHeight
                color: KivoText.monoDisplay.color
            }

            Text {
                objectName: "detailsProgress"
                anchors.baseline: percent.baseline
                x: percent.implicitWidth + 8
                width: parent.width - x
                text: item.progressText
                textFormat: Text.PlainText
                font: KivoText.body.font
                lineHeight: KivoText.body.lineHeight
                color: KivoTheme.mutedText
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }

        KivoProgressBar {
            objectName: "detailsBar"
            width: parent.width
            value: item.fraction
            waiting: item.paused
        }
    }

    KeyValueGrid {
        width: view.width
        visible: item.present && item.hasFigures
        rows: item.figures
    }

    Text {
        objectName: "detailsSaved"
        width: view.width
        visible: item.saved !== ""
        text: item.saved
        textFormat: Text.PlainText
        font: KivoText.monoSmall.font
        lineHeight: KivoText.monoSmall.lineHeight
        color: KivoText.monoSmall.color
        wrapMode: Text.WrapAnywhere
    }

    Text {
        objectName: "detailsFailure"
        width: view.width
        visible: item.failure !== ""
        text: item.failure
        textFormat: Text.PlainText
        font: KivoText.body.font
        lineHeight: KivoText.body.lineHeight
        color: KivoTheme.danger
        wrapMode: Text.Wrap
    }

    Column {
        objectName: "detailsButtons"
        width: view.width
        visible: item.present && !item.guest && item.primary !== TransferAction.None
        spacing: 8

        PrimaryButton {
            objectName: "primaryAction"
            width: parent.width
            label: item.primaryText
            actionable: !(calls.busy || sendCalls.busy)
            onActivated: view.run(item.primary)
        }

        SecondaryButton {
            objectName: "secondaryAction"
            width: parent.width
            visible: item.secondary !== TransferAction.None
            label: item.secondaryText
            actionable: !(calls.busy || sendCalls.busy)
            onActivated: view.run(item.secondary)
        }
    }
}
