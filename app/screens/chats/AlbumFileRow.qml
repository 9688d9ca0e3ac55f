import QtQuick
import Kivo.Navigation
import Kivo.Theme
import Kivo.Components
import Kivo.L10n

// One file of an album: the file glyph, the name (shortened in the middle) over the status
// line (origin, then the state word in its tone), then the size; at least 56 high with a
// divider when asked. No action.
Item {
    id: row

    required property string name
    required property string sizeText
    required property string status
    required property int rangeStart
    required property int rangeLength
    required property int tone
    required property bool divider

    implicitWidth: 320
    implicitHeight: Math.max(56, texts.implicitHeight + 16)
    Accessible.role: Accessible.ListItem
    Accessible.name: row.name + ", " + row.status + ", " + row.sizeText

    KivoIcon {
        id: glyph
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        glyph: KivoGlyph.File
        size: 18
        color: KivoTheme.mutedText
    }

    Column {
        id: texts
        anchors.left: glyph.right
        anchors.leftMargin: 12
        anchors.right: size.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        MiddleEllipsisText {
            objectName: "fileName"
            width: parent.width
            text: row.name
            font: KivoText.body.font
            color: KivoText.body.color
        }
        ChatLineText {
            width: parent.width
            text: row.status
            tone: row.tone
            rangeStart: row.rangeStart
            rangeLength: row.rangeLength
        }
    }

    Text {
        id: size
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        text: row.sizeText
        font: KivoText.monoSmall.font
        color: KivoText.monoSmall.color
    }

    Rectangle {
        visible: row.divider
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: KivoTheme.hairline
    }
}
