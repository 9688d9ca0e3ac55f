import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kivo.Theme
import Kivo.Overlays

// The alert dialog that KivoOverlays.showKivoDialog opens: the title, the message and the
// actions in the order given, at the end of the last row. A primary action is a filled
// button in the primary colours, every other one a text button; each is at least 44 tall.
Popup {
    id: dialog

    required property OverlayRoute route
    required property string title
    required property string message
    required property var actions

    objectName: "kivoDialog"
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: parent ? Math.min(560, Math.max(280, parent.width - 80)) : 280
    padding: 24
    Overlay.modal: Rectangle { color: KivoTheme.scrim }

    background: Rectangle {
        color: KivoTheme.overlaySurface
        radius: KivoTheme.dialogRadius
    }

    // The one child sizes the dialog.
    Column {
        id: body

        width: dialog.availableWidth
        spacing: 16
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.title

        // The title and the message, scrolled when they do not fit the window.
        Flickable {
            objectName: "dialogTexts"
            width: parent.width
            height: Math.min(texts.implicitHeight,
                             Math.max(0, (dialog.parent ? dialog.parent.height : 0) - 48 - dialog.topPadding
                                         - dialog.bottomPadding - body.spacing - grid.height))
            contentHeight: texts.implicitHeight
            clip: true
            interactive: contentHeight > height
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: texts

                width: parent.width
                spacing: 16

                Text {
                    objectName: "dialogTitle"
                    width: parent.width
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    font: KivoText.heading.font
                    color: KivoText.heading.color
                    lineHeight: KivoText.heading.lineHeight
                    text: dialog.title
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }

                Text {
                    objectName: "dialogMessage"
                    width: parent.width
                    visible: text !== ""
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    font: KivoText.body.font
                    color: KivoTheme.mutedText
                    lineHeight: KivoText.body.lineHeight
                    text: dialog.message
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        // The actions in one row at the end, or one under another (each at the end) when
        // the row does not fit.
        GridLayout {
            id: grid

            readonly property real rowWidth: {
                let width = 0;
                let count = 0;
                for (let i = 0; i < children.length; ++i) {
                    if (children[i].dialogAction === true) {
                        width += children[i].implicitWidth;
                        ++count;
                    }
                }
                return width + Math.max(0, count - 1) * columnSpacing;
            }
            readonly property bool stacked: rowWidth > dialog.availableWidth

            objectName: "dialogActions"
            x: parent.width - width
            columns: stacked ? 1 : Math.max(1, dialog.actions.length)
            rowSpacing: 8
            columnSpacing: 8

            Repeater {
                model: dialog.actions

                delegate: KivoDialogButton {
                    required property var modelData
                    readonly property bool dialogAction: true

                    Layout.alignment: Qt.AlignRight
                    label: modelData.label
                    primary: modelData.primary === true
                }

                onItemAdded: (index, item) => {
                    item.maxWidth = Qt.binding(() => dialog.availableWidth);
                    item.activated.connect(() => dialog.route.close(dialog.actions[index].value));
                }
            }
        }
    }
}
