pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Theme

// A rounded table of label and value rows: the label in the body style, muted; the value
// in the mono style at the end, taking the rest of the width. A hairline inset 14 at the
// start between rows; each row is one accessibility node.
//   rows   list of {label, value}
Item {
    id: grid

    property var rows: []

    objectName: "keyValueGrid"
    implicitHeight: column.implicitHeight
    width: parent ? parent.width : implicitWidth

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: KivoTheme.overlaySurface
    }

    Column {
        id: column

        width: grid.width

        Repeater {
            model: grid.rows

            Item {
                id: gridRow

                required property var modelData
                required property int index

                objectName: "gridRow:" + modelData.label
                width: column.width
                height: Math.max(label.implicitHeight, value.implicitHeight) + 24
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData.label + ", " + modelData.value

                Rectangle {
                    visible: gridRow.index > 0
                    x: 14
                    width: parent.width - 14
                    height: 1
                    color: KivoTheme.hairline
                }

                Text {
                    id: label

                    objectName: "gridLabel"
                    x: 14
                    y: 12
                    text: gridRow.modelData.label
                    textFormat: Text.PlainText
                    font: KivoText.body.font
                    lineHeight: KivoText.body.lineHeight
                    color: KivoTheme.mutedText
                    Accessible.ignored: true
                }

                Text {
                    id: value

                    objectName: "gridValue"
                    anchors.baseline: label.baseline
                    x: label.x + label.implicitWidth + 12
                    width: gridRow.width - x - 14
                    horizontalAlignment: Text.AlignRight
                    elide: Text.ElideLeft
                    maximumLineCount: 1
                    text: gridRow.modelData.value
                    textFormat: Text.PlainText
                    font: KivoText.mono.font
                    lineHeight: KivoText.mono.lineHeight
                    color: KivoText.mono.color
                    Accessible.ignored: true
                }
            }
        }
    }
}
