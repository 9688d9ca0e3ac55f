import QtQuick
import QtQuick.Layouts
import Kivo.Theme
import Kivo.Components

// The pill of the two buttons: full width (it fills a layout's row; elsewhere give it a
// width), at least 50 tall, the label centred in KivoText.button. Not actionable, the
// fill is dimmed to 40% and the label takes a colour that still reads on the dimmed fill
// (KivoControls.dimmedLabel). Internal: screens use PrimaryButton and SecondaryButton.
KivoTappable {
    id: pill

    property color background: KivoTheme.primary
    property color foreground: KivoTheme.onPrimary

    implicitWidth: labelText.implicitWidth + 48
    implicitHeight: 50
    Layout.fillWidth: true
    focusRadius: height / 2

    Rectangle {
        objectName: "pill"
        width: pill.width
        height: pill.height
        radius: height / 2
        color: pill.background
        opacity: pill.actionable ? 1 : KivoControls.dimmedOpacity()
    }

    // One-line texts of the controls leave out the style's line height: Qt adds it below
    // the line, not evenly around it.
    Text {
        id: labelText
        objectName: "pillLabel"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 32)
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        textFormat: Text.PlainText
        text: pill.label
        font: KivoText.button.font
        color: pill.actionable ? pill.foreground : KivoControls.dimmedLabel(pill.background, pill.foreground)
    }
}
