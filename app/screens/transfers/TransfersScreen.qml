import QtQuick
import QtQuick.Controls
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Transfers

// Everything that moves, waits or finished today: "Active", "Waiting" (with the sends
// waiting for Wi-Fi) and "Done today", and "Pause all" or "Resume all" in the title. A tap
// on a row shows its details beside the list on wide windows, in a sheet on narrow ones.
Item {
    id: screen

    required property TransferServices services
    readonly property bool wide: (Window.window ? Window.window.width : width) >= 720
    readonly property bool panelShown: screen.wide && screenState.selectedId !== ""

    function open(id) {
        if (screen.wide)
            screenState.selectedId = id;
        else
            sheets.showTransferDetailsSheet(id, -1);
    }

    function showMenu(id) {
        sheets.showTransferMenu(id, -1);
    }

    objectName: "TransfersScreen"

    Rectangle {
        anchors.fill: parent
        color: KivoTheme.pageBackground
    }

    TransfersScreenState {
        id: screenState

        services: screen.services
    }

    TransferCalls {
        id: calls

        services: screen.services
        context: screen
    }

    TransferSheets {
        id: sheets

        services: screen.services
        calls: calls
        context: screen
    }

    Item {
        id: main

        width: screen.panelShown ? screen.width - 340 : screen.width
        height: screen.height

        KivoScreenTitle {
            id: title

            width: parent.width
            title: L10n.text.transfersTitle
            actions: [
                KivoRowAction {
                    objectName: "titleAction"
                    visible: screenState.titleAction !== ""
                    label: screenState.titleActionText
                    tone: KivoTone.Motion
                    action: calls.busy || screenState.titleAction === "" ? null
                        : screenState.titleAction === "pauseAll" ? () => calls.pauseAll() : () => calls.resumeAll()
                }
            ]
        }

        Text {
            objectName: "nothingMoving"
            visible: screenState.empty
            anchors.centerIn: list
            text: L10n.text.transfersNothingMoving
            textFormat: Text.PlainText
            font: KivoText.body.font
            lineHeight: KivoText.body.lineHeight
            color: KivoTheme.mutedText
        }

        Flickable {
            id: list

            objectName: "transfersList"
            anchors.top: title.bottom
            anchors.bottom: parent.bottom
            x: 16
            width: parent.width - 32
            visible: !screenState.empty
            clip: true
            contentHeight: column.implicitHeight + 16
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: column

                width: list.width

                ActiveLabel {
                    visible: screenState.showActive
                    services: screen.services
                    ids: screenState.activeIds
                }

                Repeater {
                    model: screenState.activeIds

                    TransferRow {
                        required property string modelData

                        width: column.width
                        services: screen.services
                        transferId: modelData
                        openAction: screen.open
                        menuAction: screen.showMenu
                    }
                }

                SectionLabel {
                    objectName: "waitingLabel"
                    visible: screenState.showWaiting
                    text: L10n.text.transfersWaitingLabel
                    tight: screenState.waitingFirst
                }

                Repeater {
                    model: screenState.waitingIds

                    TransferRow {
                        required property string modelData

                        width: column.width
                        services: screen.services
                        transferId: modelData
                        openAction: screen.open
                        menuAction: screen.showMenu
                    }
                }

                Repeater {
                    model: screenState.pendingRows

                    PendingRow {
                        width: column.width
                    }
                }

                SectionLabel {
                    objectName: "doneTodayLabel"
                    visible: screenState.showDoneToday
                    text: L10n.text.transfersDoneToday
                    tight: screenState.doneTodayFirst
                }

                Repeater {
                    model: screenState.doneTodayIds

                    TransferRow {
                        required property string modelData

                        width: column.width
                        services: screen.services
                        transferId: modelData
                        openAction: screen.open
                        menuAction: screen.showMenu
                    }
                }
            }
        }
    }

    // Built afresh for each transfer picked.
    Repeater {
        model: screen.panelShown ? [screenState.selectedId] : []

        TransferDetailsPanel {
            required property string modelData

            x: main.width
            height: screen.height
            services: screen.services
            transferId: modelData
            closeAction: () => { screenState.selectedId = ""; }
        }
    }
}
