pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Theme
import Kivo.Components

// A grouped card: the label upper-cased (a header, 16 from the start, 6 above the card),
// then a 0xFF131B2E card (radius 12, content clipped) holding the rows in order, each as
// wide as the card, with a 1-pixel hairline divider between every two consecutive rows
// indented by dividerInset.
//   label         text, or "" for none
//   rows          list of Items (usually KivoGroupRow)
//   dividerInset  start indent of the dividers: 16 (default), 46 after 18-pixel icons
Column {
    id: group

    property string label: ""
    property list<Item> rows
    property real dividerInset: 16

    spacing: 6

    Item {
        objectName: "groupLabel"
        visible: group.label !== ""
        width: group.width
        implicitHeight: labelText.implicitHeight
        Accessible.role: Accessible.Heading
        Accessible.name: labelText.text

        Text {
            id: labelText
            x: 16
            width: parent.width - 16
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
            text: KivoControls.sectionLabel(group.label)
            font: KivoText.sectionLabel.font
            color: KivoText.sectionLabel.color
            Accessible.ignored: true
        }
    }

    Rectangle {
        id: card
        objectName: "card"
        width: group.width
        height: column.height
        radius: 12
        color: KivoTheme.raisedSurface
        clip: true

        Column {
            id: column
            width: card.width
            spacing: 1
            children: group.rows
        }

        Repeater {
            model: KivoControls.dividerCount(group.rows.length)

            Rectangle {
                required property int index
                readonly property Item above: group.rows[index]
                objectName: "divider"
                x: group.dividerInset
                y: above ? above.y + above.height : 0
                width: card.width - group.dividerInset
                height: 1
                color: KivoTheme.hairline
            }
        }
    }

    function fitRows() {
        for (let i = 0; i < group.rows.length; ++i)
            group.rows[i].width = Qt.binding(() => card.width);
    }

    onRowsChanged: fitRows()
    Component.onCompleted: fitRows()
}
