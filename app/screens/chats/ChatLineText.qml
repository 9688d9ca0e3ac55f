import QtQuick
import Kivo.Navigation
import Kivo.Theme

// The second line of a full-form row on one line: with a range, the part before it and
// the part after it in the caption's colour and the range in the tone's colour; the part
// before is what gets cut with an ellipsis. Without a range the whole line is in the
// caption's colour.
Item {
    id: line

    required property string text
    required property int tone
    required property int rangeStart
    required property int rangeLength

    readonly property bool hasRange: rangeStart >= 0
    readonly property string before: hasRange ? text.substring(0, rangeStart) : text
    readonly property string word: hasRange ? text.substring(rangeStart, rangeStart + rangeLength) : ""
    readonly property string after: hasRange ? text.substring(rangeStart + rangeLength) : ""

    implicitHeight: first.implicitHeight
    implicitWidth: first.implicitWidth + state.implicitWidth + rest.implicitWidth
    clip: true

    Accessible.role: Accessible.StaticText
    Accessible.name: line.text

    Row {
        height: parent.height

        Text {
            id: first
            objectName: "lineText"
            width: Math.min(implicitWidth, Math.max(0, line.width - state.implicitWidth - rest.implicitWidth))
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
            text: line.before
            font: KivoText.caption.font
            color: KivoText.caption.color
            Accessible.ignored: true
        }
        Text {
            id: state
            objectName: "lineState"
            visible: line.hasRange
            textFormat: Text.PlainText
            maximumLineCount: 1
            text: line.word
            font: KivoText.caption.font
            color: KivoTheme.tone(line.tone)
            Accessible.ignored: true
        }
        Text {
            id: rest
            visible: line.hasRange
            textFormat: Text.PlainText
            maximumLineCount: 1
            text: line.after
            font: KivoText.caption.font
            color: KivoText.caption.color
            Accessible.ignored: true
        }
    }
}
