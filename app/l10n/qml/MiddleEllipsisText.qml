import QtQuick
import Kivo.L10n

// One line of text shortened in the middle to the width it is given, so that a file name
// keeps its start and its extension; the whole text is shown while it fits and is what
// the control announces. Its natural width is the whole text's.
Item {
    id: root

    required property string text
    property alias font: label.font
    property alias color: label.color
    property alias horizontalAlignment: label.horizontalAlignment
    // The shortened text as shown.
    readonly property alias shownText: label.text

    implicitWidth: Math.ceil(L10n.textWidth(root.text, label.font))
    implicitHeight: label.implicitHeight

    Accessible.role: Accessible.StaticText
    Accessible.name: root.text

    Text {
        id: label
        width: root.width
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        maximumLineCount: 1
        text: L10n.middleEllipsis(root.text, font, 1, root.width)
        Accessible.ignored: true
    }
}
