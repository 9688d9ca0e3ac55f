pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Overlays
import Kivo.Transfers
import Kivo.Guest

// The approval of one waiting batch: who it says it is, its address, its files (the first
// five by name, then "and <n> more"), Allow and Decline. When the batch no longer waits
// (allowed, declined, withdrawn, ended) it shows nothing and closes after the frame.
KivoSheet {
    id: sheet

    required property GuestServices services
    required property string batchId
    readonly property var approval: {
        if (!sheet.services)
            return {found: false};
        return sheet.services.revision >= 0 ? sheet.services.approval(sheet.batchId) : {found: false};
    }
    readonly property bool found: approval.found === true
    readonly property bool allowing: {
        if (!sheet.services)
            return false;
        return sheet.services.revision >= 0 && sheet.services.isAllowing(sheet.batchId);
    }
    property bool closing: false

    function closeWhenGone() {
        if (sheet.found || sheet.closing)
            return;
        sheet.closing = true;
        Guests.later(sheet, () => {
            if (sheet.route)
                sheet.route.close();
        });
    }

    objectName: "guestApprovalSheet"
    onFoundChanged: closeWhenGone()
    Component.onCompleted: closeWhenGone()

    Text {
        objectName: "guestAllowTitle"
        visible: sheet.found
        text: L10n.text.guestAllowTitle
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        font: KivoText.titleSmall.font
        lineHeight: KivoText.titleSmall.lineHeight
        color: KivoText.titleSmall.color
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Component.onCompleted: if (visible) KivoOverlays.announce(this)
    }

    KeyValueGrid {
        visible: sheet.found
        rows: sheet.found ? sheet.approval.rows : []
    }

    Column {
        id: fileList

        objectName: "guestFiles"
        visible: sheet.found

        Repeater {
            model: sheet.found ? sheet.approval.files : []

            Item {
                id: fileRow

                required property var modelData
                required property int index

                objectName: "guestFile:" + index
                width: fileList.width
                height: Math.max(name.implicitHeight, size.implicitHeight) + 8
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData.name + ", " + modelData.size

                MiddleEllipsisText {
                    id: name

                    objectName: "guestFileName"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - size.implicitWidth - 12
                    text: fileRow.modelData.name
                    font: KivoText.body.font
                    color: KivoText.body.color
                    Accessible.ignored: true
                }

                Text {
                    id: size

                    objectName: "guestFileSize"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: fileRow.modelData.size
                    textFormat: Text.PlainText
                    font: KivoText.monoSmall.font
                    color: KivoTheme.mutedText
                    Accessible.ignored: true
                }
            }
        }
    }

    Text {
        objectName: "guestMore"
        visible: sheet.found && text !== ""
        text: sheet.found ? sheet.approval.more : ""
        textFormat: Text.PlainText
        font: KivoText.caption.font
        lineHeight: KivoText.caption.lineHeight
        color: KivoText.caption.color
    }

    PrimaryButton {
        visible: sheet.found
        label: L10n.text.guestAllow
        actionable: !sheet.allowing
        onActivated: sheet.services.allow(sheet.batchId, sheet)
    }

    SecondaryButton {
        visible: sheet.found
        label: L10n.text.guestDecline
        actionable: !sheet.allowing
        onActivated: sheet.services.decline(sheet.batchId)
    }
}
