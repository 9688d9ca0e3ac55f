import QtQuick
import Kivo.Theme
import Kivo.Bubbles

// A file bubble's status line in its width, as its BubbleView says what fits: the state
// word alone, wrapped; or the size part with " · " then the state word in its tone, on one
// line cut at the end; or the size part shrinking beside the whole state word.
Item {
    id: status

    required property BubbleView source

    readonly property bool stateOnly: source.statusLine === BubbleStatusLine.StateOnly
    readonly property bool oneLine: source.statusLine === BubbleStatusLine.OneLine
    readonly property real naturalWidth: stateOnly ? source.stateWidth : source.sizePartWidth + source.stateWidth

    objectName: "bubbleStatus"
    implicitHeight: stateOnly ? stateText.height : Math.max(sizeText.height, stateText.height)
    height: implicitHeight

    Text {
        id: sizeText

        objectName: "bubbleSize"
        visible: !status.stateOnly
        width: status.oneLine ? Math.min(status.source.sizePartWidth, status.width)
                              : Math.max(0, status.width - status.source.stateWidth)
        text: status.source.sizePart
        textFormat: Text.PlainText
        maximumLineCount: 1
        elide: Text.ElideRight
        font: KivoText.status.font
        color: KivoText.status.color
        lineHeight: KivoText.status.lineHeight
    }

    Text {
        id: stateText

        objectName: "bubbleState"
        x: status.stateOnly ? 0 : sizeText.width
        width: status.stateOnly ? status.width
             : status.oneLine ? Math.max(0, status.width - sizeText.width)
             : status.source.stateWidth
        text: status.source.stateLabel
        textFormat: Text.PlainText
        wrapMode: status.stateOnly ? Text.Wrap : Text.NoWrap
        elide: status.oneLine ? Text.ElideRight : Text.ElideNone
        font: KivoText.status.font
        color: KivoTheme.tone(status.source.tone)
        lineHeight: KivoText.status.lineHeight
    }
}
