import QtQuick
import Kivo.Theme
import Kivo.Overlays

// The toast of the page frame: put it last in the frame (above every page), filling it. It shows
// KivoOverlays' toast floating at the bottom centre and takes no input.
Item {
    id: layer

    readonly property ToastHost host: KivoOverlays.toasts

    objectName: "toastLayer"

    Rectangle {
        id: toast

        readonly property real maxWidth: Math.max(0, Math.min(layer.width - 32, 560))

        objectName: "toast"
        visible: layer.host.showing
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(label.implicitWidth + 32, maxWidth)
        height: label.height + 24
        radius: 12
        color: KivoTheme.overlaySurface
        border.width: 1
        border.color: KivoTheme.hairline

        Accessible.role: Accessible.AlertMessage
        Accessible.name: layer.host.text

        Text {
            id: label

            objectName: "toastText"
            x: 16
            y: 12
            width: toast.width - 32
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font: KivoText.body.font
            color: KivoText.body.color
            lineHeight: KivoText.body.lineHeight
            text: layer.host.text
            Accessible.ignored: true
        }
    }

    Component.onCompleted: host.addLayer(toast)
    Component.onDestruction: host.removeLayer(toast)
}
