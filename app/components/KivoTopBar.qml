import QtQuick
import QtQuick.Layouts
import Kivo.Theme
import Kivo.Components

// A screen's top bar: a back control when `canGoBack`, the title column taking the
// rest (the title on one line with an ellipsis, a header for accessibility; `subtitle`
// under it), then `actions` in order. Starts 4 pixels in with a back control, 16 without.
//   title       the title text
//   canGoBack   show the back control ("Back", the back glyph at 18); it emits backRequested()
//   subtitle    an Item under the title, or null
//   actions     list of trailing Items, may be empty
//   titleStyle  a KivoText style, default KivoText.title
Item {
    id: bar

    property string title: ""
    property bool canGoBack: false
    property Item subtitle: null
    property list<Item> actions
    property kivoTextStyle titleStyle: KivoText.title

    signal backRequested()

    implicitWidth: 320
    implicitHeight: Math.max(52, titleColumn.implicitHeight + 12)

    // The subtitle takes the title column's width, so that a long one can elide.
    function fitSubtitle() {
        if (bar.subtitle)
            bar.subtitle.width = Qt.binding(() => subtitleSlot.width);
    }
    onSubtitleChanged: fitSubtitle()
    Component.onCompleted: fitSubtitle()

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.canGoBack ? 4 : 16
        anchors.rightMargin: 8
        spacing: 0

        KivoTappable {
            objectName: "back"
            visible: bar.canGoBack
            actionable: bar.canGoBack
            label: KivoControls.backLabel
            onActivated: bar.backRequested()

            KivoIcon {
                glyph: KivoGlyph.Back
                size: 18
            }
        }

        ColumnLayout {
            id: titleColumn
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            spacing: 0

            Item {
                objectName: "titleHeader"
                Layout.fillWidth: true
                implicitHeight: titleText.implicitHeight
                Accessible.role: Accessible.Heading
                Accessible.name: bar.title

                Text {
                    id: titleText
                    objectName: "title"
                    width: parent.width
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textFormat: Text.PlainText
                    text: bar.title
                    font: bar.titleStyle.font
                    color: bar.titleStyle.color
                    Accessible.ignored: true
                }
            }

            Item {
                id: subtitleSlot
                objectName: "subtitle"
                visible: bar.subtitle !== null
                Layout.fillWidth: true
                implicitHeight: bar.subtitle ? bar.subtitle.implicitHeight : 0
                data: bar.subtitle ? [bar.subtitle] : []
            }
        }

        Row {
            objectName: "actions"
            Layout.alignment: Qt.AlignVCenter
            children: bar.actions
        }
    }
}
