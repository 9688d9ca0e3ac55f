import QtQuick
import Kivo.Theme
import Kivo.Components

// A section's header: the text upper-cased in KivoText.sectionLabel, 20 pixels of space
// above it (6 when tight) and 4 below; indented 8 at both sides when inset.
//   text   the label ("My devices" shows MY DEVICES)
//   tight  6 above instead of 20
//   inset  8 at both sides
Item {
    id: section

    property string text: ""
    property bool tight: false
    property bool inset: false

    readonly property string shown: KivoControls.sectionLabel(text)

    implicitWidth: label.implicitWidth + (inset ? 16 : 0)
    implicitHeight: (tight ? 6 : 20) + label.implicitHeight + 4
    width: parent ? parent.width : implicitWidth
    Accessible.role: Accessible.Heading
    Accessible.name: shown

    Text {
        id: label
        objectName: "sectionText"
        x: section.inset ? 8 : 0
        y: section.tight ? 6 : 20
        width: section.width - (section.inset ? 16 : 0)
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
        text: section.shown
        font: KivoText.sectionLabel.font
        color: KivoText.sectionLabel.color
        Accessible.ignored: true
    }
}
