import QtQuick
import QtQuick.Layouts
import Kivo.Theme
import Kivo.Components

// A row of a grouped card: at least 52 tall, content 16 from the card's edges: `icon`
// (then 12), the text column taking the rest, `toggle` (after 12) and the chevron glyph
// at 16 in 0xFF8492A6 (after 8). The title is one line with an ellipsis; the subtitle line
// holds `dot` (then 4) and the subtitle. Actionable, the whole row is a tappable (the
// toggle inside keeps its own taps); else a plain container.
//   title     the title text
//   subtitle  text, or "" for none
//   icon      a KivoIcon, or null
//   toggle    a KivoToggle, or null
//   chevron   show a trailing chevron
//   actionable  the row is a tappable emitting activated()
//   titleTone KivoTone, default High
//   mono      the title in KivoText.monoLarge, else KivoText.groupTitle
//   centred   the text column's children centred
//   dot       a StatusDot before the subtitle, or null
Item {
    id: row

    property string title: ""
    property string subtitle: ""
    property Item icon: null
    property Item toggle: null
    property bool chevron: false
    property bool actionable: false
    property int titleTone: KivoTone.High
    property bool mono: false
    property bool centred: false
    property Item dot: null

    signal activated()

    readonly property string spokenText: subtitle !== "" ? title + ", " + subtitle : title

    implicitWidth: 320
    implicitHeight: Math.max(52, content.implicitHeight + 20)

    Accessible.ignored: actionable
    Accessible.role: Accessible.ListItem
    Accessible.name: spokenText

    KivoTappable {
        objectName: "rowTap"
        anchors.fill: parent
        visible: row.actionable
        actionable: row.actionable
        onActivated: row.activated()
        alignment: Qt.AlignLeft | Qt.AlignVCenter
        label: row.spokenText
    }

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 0

        Item {
            objectName: "icon"
            visible: row.icon !== null
            Layout.rightMargin: 12
            implicitWidth: row.icon ? row.icon.implicitWidth : 0
            implicitHeight: row.icon ? row.icon.implicitHeight : 0
            data: row.icon ? [row.icon] : []
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 2

            Text {
                objectName: "title"
                Layout.fillWidth: true
                horizontalAlignment: row.centred ? Text.AlignHCenter : Text.AlignLeft
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                text: row.title
                font: (row.mono ? KivoText.monoLarge : KivoText.groupTitle).font
                color: KivoTheme.tone(row.titleTone)
                Accessible.ignored: row.actionable
            }

            // The line fills the column, never bounded by the column's own width (that bound
            // holds both at the width they first had, the title's); centred, two spacers
            // share what the dot and the subtitle leave.
            RowLayout {
                objectName: "subtitleLine"
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                spacing: 4

                Item {
                    visible: row.centred
                    Layout.fillWidth: true
                }

                Item {
                    objectName: "dot"
                    visible: row.dot !== null
                    implicitWidth: row.dot ? row.dot.implicitWidth : 0
                    implicitHeight: row.dot ? row.dot.implicitHeight : 0
                    data: row.dot ? [row.dot] : []
                }

                Text {
                    objectName: "subtitle"
                    Layout.fillWidth: !row.centred
                    horizontalAlignment: row.centred ? Text.AlignHCenter : Text.AlignLeft
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    text: row.subtitle
                    font: KivoText.caption.font
                    color: KivoText.caption.color
                    Accessible.ignored: row.actionable
                }

                Item {
                    visible: row.centred
                    Layout.fillWidth: true
                }
            }
        }

        Item {
            objectName: "toggle"
            visible: row.toggle !== null
            Layout.leftMargin: 12
            implicitWidth: row.toggle ? row.toggle.implicitWidth : 0
            implicitHeight: row.toggle ? row.toggle.implicitHeight : 0
            data: row.toggle ? [row.toggle] : []
        }

        KivoIcon {
            objectName: "chevron"
            visible: row.chevron
            Layout.leftMargin: 8
            glyph: KivoGlyph.Chevron
            size: 16
            color: KivoTheme.mutedText
        }
    }
}
