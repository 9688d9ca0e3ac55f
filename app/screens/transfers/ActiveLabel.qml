import QtQuick
import Kivo.Theme
import Kivo.L10n
import Kivo.Components
import Kivo.Transfers

// "ACTIVE", followed by the summed speed of the active transfers while it is above 0.
Item {
    id: label

    property TransferServices services: null
    property var ids: []

    objectName: "activeLabel"
    width: parent ? parent.width : implicitWidth
    implicitHeight: 6 + word.implicitHeight + 4
    Accessible.role: Accessible.Heading
    Accessible.name: speed.text

    ActiveSpeed {
        id: speed

        services: label.services
        ids: label.ids
    }

    readonly property string activeWord: KivoControls.sectionLabel(L10n.text.transfersActiveLabel)
    readonly property string speedPart: speed.speedPart

    Text {
        id: word

        objectName: "activeWord"
        y: 6
        text: label.activeWord
        textFormat: Text.PlainText
        font: KivoText.sectionLabel.font
        color: KivoText.sectionLabel.color
        lineHeight: KivoText.sectionLabel.lineHeight
        Accessible.ignored: true
    }

    Text {
        objectName: "activeSpeed"
        anchors.baseline: word.baseline
        x: word.implicitWidth
        visible: label.speedPart !== ""
        text: label.speedPart
        textFormat: Text.PlainText
        font: KivoControls.medium(KivoText.monoSmall.font)
        color: KivoText.sectionLabel.color
        lineHeight: KivoText.monoSmall.lineHeight
        Accessible.ignored: true
    }
}
