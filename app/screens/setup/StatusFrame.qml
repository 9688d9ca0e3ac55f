import QtQuick
import Kivo.Theme
import Kivo.Navigation

// The frame of the set-up and status screens: content at most 420 wide, centred, on the
// app background. Wide (at least 720), the form and the action block stand together in one
// centred column; narrower, the form stands at the top and the action block at the bottom
// after a flexible gap. The whole scrolls when it does not fit.
Rectangle {
    id: frame

    default property alias form: formColumn.data
    property alias actions: actionColumn.data
    // The window's width, so that `wide` is read again when the frame enters a window and
    // whenever the window's width changes.
    readonly property real windowWidth: frame.Window.width
    readonly property bool wide: frame.windowWidth > 0 && Navigation.isDesktopWidth(frame)
    readonly property real pad: 24
    readonly property real gap: 32

    color: KivoTheme.pageBackground

    Flickable {
        id: flick

        objectName: "statusScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, inner.height + 2 * frame.pad)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Item {
            id: inner

            readonly property real natural: formColumn.height + frame.gap + actionColumn.height

            width: Math.min(420, flick.width - 2 * frame.pad)
            x: (flick.width - width) / 2
            height: frame.wide ? natural : Math.max(flick.height - 2 * frame.pad, natural)
            y: frame.wide ? Math.max(frame.pad, (flick.height - height) / 2) : frame.pad

            Column {
                id: formColumn

                width: parent.width
                spacing: 12
            }

            Column {
                id: actionColumn

                width: parent.width
                spacing: 12
                y: frame.wide ? formColumn.height + frame.gap : parent.height - height
            }
        }
    }
}
