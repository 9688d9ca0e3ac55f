// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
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
                    visible: screenState.titleAction !== TransferAction.None
                    label: screenState.titleActionText
                    tone: KivoTone.Motion
                    actionable: !calls.busy && screenState.titleAction !== TransferAction.None
                    onActivated: {
                        if (screenState.titleAction === TransferAction.PauseAll)
                            calls.pauseAll();
                        else
                            calls.resumeAll();
                    }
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

        // Delegates only near the view; a transfer's progress redraws its own row alone.
        ListView {
            id: list

            objectName: "transfersList"
            anchors.top: title.bottom
            anchors.bottom: parent.bottom
            x: 16
            width: parent.width - 32
            visible: !screenState.empty
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            keyNavigationEnabled: false
            currentIndex: -1
            ScrollBar.vertical: ScrollBar {}
            model: screenState.rows
            footer: Item {
                height: 16
            }

            delegate: Loader {
                id: entry

                required property int kind
                required property string key
                required property string transferId
                required property string title
                required property string subtitle
                required property bool tight

                width: ListView.view.width
                sourceComponent: entry.kind === TransferRowKind.Transfer ? transferRow
                    : entry.kind === TransferRowKind.Pending ? pendingRow
                    : entry.kind === TransferRowKind.ActiveLabel ? activeLabel : sectionLabel

                Component {
                    id: transferRow

                    TransferRow {
                        width: entry.width
                        services: screen.services
                        transferId: entry.transferId
                        onOpenRequested: transferId => screen.open(transferId)
                        onMenuRequested: transferId => screen.showMenu(transferId)
                    }
                }

                Component {
                    id: pendingRow

                    PendingRow {
                        width: entry.width
                        title: entry.title
                        subtitle: entry.subtitle
                    }
                }

                Component {
                    id: activeLabel

                    ActiveLabel {
                        services: screen.services
                        ids: screenState.activeIds
                    }
                }

                Component {
                    id: sectionLabel

                    SectionLabel {
                        objectName: entry.key
                        text: entry.kind === TransferRowKind.WaitingLabel ? L10n.text.transfersWaitingLabel
                            : L10n.text.transfersDoneToday
                        tight: entry.tight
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
            canClose: true
            onCloseRequested: screenState.selectedId = ""
        }
    }
}
