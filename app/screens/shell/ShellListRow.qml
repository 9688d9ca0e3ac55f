import QtQuick
import QtQuick.Layouts
import Kivo.Theme

// A list row: `leading`, 12 pixels, the title (one line, elided) and `trailing`; in the
// compact form 8 pixels at the sides and 7 above and below; filled 0xFF1E293B (radius 9)
// when selected; tappable as a whole when it has an action.
Rectangle {
    id: row

    property string title: ""
    property int titleTone: KivoTone.High
    property bool mono: false
    property bool compact: false
    property bool selected: false
    property var action: null
    property alias leading: leadingSlot.data
    readonly property bool hasAction: typeof action === "function"

    implicitHeight: content.implicitHeight + (compact ? 14 : 16)
    radius: 9
    color: selected ? KivoTheme.overlaySurface : "transparent"

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.selected: selected
    Accessible.onPressAction: if (row.hasAction) row.action()
    activeFocusOnTab: hasAction
    Keys.onReturnPressed: if (row.hasAction) row.action()
    Keys.onSpacePressed: if (row.hasAction) row.action()

    RowLayout {
        id: content

        anchors.fill: parent
        anchors.leftMargin: row.compact ? 8 : 0
        anchors.rightMargin: row.compact ? 8 : 0
        anchors.topMargin: row.compact ? 7 : 8
        anchors.bottomMargin: row.compact ? 7 : 8
        spacing: 12

        Item {
            id: leadingSlot

            visible: children.length > 0
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }

        Text {
            objectName: "rowTitle"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.family: row.mono ? KivoText.monoLarge.font.family : KivoText.rowTitle.font.family
            font.pointSize: row.mono ? KivoText.monoLarge.font.pointSize : KivoText.rowTitle.font.pointSize
            font.weight: Font.Medium
            color: KivoTheme.tone(row.titleTone)
            text: row.title
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: row.hasAction
        cursorShape: Qt.PointingHandCursor
        onClicked: row.action()
    }
}
