import QtQuick
import QtQuick.Layouts
import Kivo.Theme
import Kivo.Components

// A list row: `leading` (then 12), the text column taking the rest, `trailing` (after 12).
// The title is one line with an ellipsis; the subtitle line holds the presence dot (then 4)
// and the subtitle, one line with an ellipsis. Compact (the sidebar's form): 8 at the sides
// and 7 above and below; else 8 above and below. Selected: a 0xFF1E293B fill, radius 9.
// Actionable, the whole row is a tappable (one button named by the title and
// subtitle); without one a plain container that reports `selected`.
//   title         the title text
//   leading       an Item, or null
//   subtitle      text, or "" for none
//   subtitleTone  KivoTone, default Muted
//   presence      Presence.Online / Presence.Offline, or undefined: no dot
//   titleTone     KivoTone, default High
//   mono          the title in KivoText.monoLarge (weight 500), else KivoText.rowTitle
//   trailing      an Item, or null
//   actionable    the row is a tappable emitting activated()
//   selected      drawn filled and reported to accessibility
//   compact       the sidebar's spacing
Item {
    id: row

    property string title: ""
    property Item leading: null
    property string subtitle: ""
    property int subtitleTone: KivoTone.Muted
    property var presence: undefined
    property int titleTone: KivoTone.High
    property bool mono: false
    property Item trailing: null
    property bool actionable: false
    property bool selected: false
    property bool compact: false

    signal activated()

    readonly property bool hasPresence: presence !== undefined && presence !== null
    readonly property real sidePadding: compact ? 8 : 0
    readonly property real endPadding: compact ? 7 : 8
    readonly property string spokenText: subtitle !== "" ? title + ", " + subtitle : title

    implicitWidth: 320
    implicitHeight: Math.max(actionable ? 44 : 0, content.implicitHeight + 2 * endPadding)

    Accessible.ignored: actionable
    Accessible.role: Accessible.ListItem
    Accessible.name: spokenText
    Accessible.selectable: selected
    Accessible.selected: selected

    Rectangle {
        objectName: "selection"
        anchors.fill: parent
        visible: row.selected
        radius: 9
        color: KivoTheme.overlaySurface
    }

    KivoTappable {
        objectName: "rowTap"
        anchors.fill: parent
        visible: row.actionable
        actionable: row.actionable
        selected: row.selected
        onActivated: row.activated()
        alignment: Qt.AlignLeft | Qt.AlignVCenter
        label: row.spokenText
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: row.sidePadding
        anchors.rightMargin: row.sidePadding
        anchors.topMargin: row.endPadding
        anchors.bottomMargin: row.endPadding
        spacing: 12

        Item {
            objectName: "leading"
            visible: row.leading !== null
            implicitWidth: row.leading ? row.leading.implicitWidth : 0
            implicitHeight: row.leading ? row.leading.implicitHeight : 0
            data: row.leading ? [row.leading] : []
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 0

            Text {
                objectName: "title"
                Layout.fillWidth: true
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                text: row.title
                font: KivoControls.medium((row.mono ? KivoText.monoLarge : KivoText.rowTitle).font)
                color: KivoTheme.tone(row.titleTone)
                Accessible.ignored: row.actionable
            }

            RowLayout {
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                spacing: 4

                StatusDot {
                    visible: row.hasPresence
                    presence: row.hasPresence ? row.presence : Presence.Offline
                }

                Text {
                    objectName: "subtitle"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    text: row.subtitle
                    font: KivoText.caption.font
                    color: KivoTheme.tone(row.subtitleTone)
                    Accessible.ignored: row.actionable
                }
            }
        }

        Item {
            objectName: "trailing"
            visible: row.trailing !== null
            implicitWidth: row.trailing ? row.trailing.implicitWidth : 0
            implicitHeight: row.trailing ? row.trailing.implicitHeight : 0
            data: row.trailing ? [row.trailing] : []
        }
    }
}
