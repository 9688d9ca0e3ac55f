pragma ComponentBehavior: Bound

import QtQuick
import Kivo.Theme
import Kivo.Components
import Kivo.Overlays
import Kivo.Transfers

// The transfer menu: the file's or the transfer's title, then the rows that fit its
// state. A tap closes the sheet first, then runs the row's call against the screen that
// opened the menu; "Delete from history" asks first.
KivoSheet {
    id: menu

    property TransferServices services: null
    property TransferCalls calls: null
    property Item sheets: null
    property string transferId: ""
    property int fileIndex: -1

    function run(action) {
        const id = menu.transferId;
        const index = menu.fileIndex;
        const calls = menu.calls;
        const sheets = menu.sheets;
        menu.route.close();
        if (action === TransferAction.Open) calls.open(id, index);
        else if (action === TransferAction.ShowInFolder) calls.reveal(id, index);
        else if (action === TransferAction.Share) calls.share(id, index);
        else if (action === TransferAction.DownloadNow) calls.accept(id);
        else if (action === TransferAction.Pause) calls.pause(id);
        else if (action === TransferAction.Resume) calls.resume(id);
        else if (action === TransferAction.Cancel) calls.cancel(id);
        else if (action === TransferAction.SendAgain) calls.sendAgainOrPick(id, false);
        else if (action === TransferAction.DeleteFromHistory) sheets.confirmDeleteHistory(id);
    }

    objectName: "transferMenu"

    TransferItem {
        id: item

        services: menu.services
        transferId: menu.transferId
        fileIndex: menu.fileIndex
        details: true
    }

    Text {
        objectName: "menuTitle"
        text: item.menuTitle
        textFormat: Text.PlainText
        font: KivoText.bodyStrong.font
        lineHeight: KivoText.bodyStrong.lineHeight
        color: KivoText.bodyStrong.color
        elide: Text.ElideRight
        maximumLineCount: 1
    }

    Column {
        Repeater {
            model: item.menuRows

            KivoListRow {
                required property var modelData

                objectName: "menuRow:" + modelData.row
                width: parent ? parent.width : 0
                title: modelData.text
                titleTone: modelData.danger ? KivoTone.Failed : KivoTone.High
                actionable: true
                onActivated: menu.run(modelData.action)
            }
        }
    }
}
