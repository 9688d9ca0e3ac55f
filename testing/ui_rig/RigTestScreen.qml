import QtQuick
import QtQuick.Layouts
import Kivo.L10n

// The rig's own screen: a file name shown as plain text and the same kind of name in the
// default format, a middle-shortened name, a colour swatch, a button, a text input, a drop
// target, a shortcut, a row with an elided caption held to `captionCap` and a list over the
// engine scope's transfers (their notes).
Rectangle {
    id: screen

    required property string plainName
    required property string defaultName
    property var transfers: null
    property int clicks: 0
    property int shortcuts: 0
    property var dropped: []
    property real captionCap: Number.POSITIVE_INFINITY

    color: "#0B0F17"

    Text {
        objectName: "plainName"
        x: 20
        y: 20
        width: 600
        elide: Text.ElideRight
        color: "#F1F5F9"
        textFormat: Text.PlainText
        text: screen.plainName
    }
    Text {
        objectName: "defaultName"
        x: 20
        y: 60
        width: 600
        elide: Text.ElideRight
        color: "#F1F5F9"
        text: screen.defaultName
    }
    MiddleEllipsisText {
        objectName: "middleName"
        x: 20
        y: 100
        width: 220
        color: "#F1F5F9"
        text: screen.plainName
    }
    Text {
        objectName: "figures"
        x: 20
        y: 140
        color: "#8492A6"
        textFormat: Text.PlainText
        text: [L10n.formatBytes(1250), L10n.formatProgress(512000, 2500000), L10n.formatDuration(61),
               L10n.fileCount(1), L10n.fileHeld(0), L10n.text.stateWaitingForWifi].join(" | ")
    }
    RowLayout {
        objectName: "captionRow"
        x: 20
        y: 170
        width: 600
        spacing: 8

        Text {
            objectName: "caption"
            Layout.fillWidth: true
            Layout.maximumWidth: screen.captionCap
            elide: Text.ElideRight
            color: "#8492A6"
            textFormat: Text.PlainText
            text: screen.plainName
        }
        Rectangle {
            implicitWidth: 16
            implicitHeight: 16
            color: "#8492A6"
        }
    }
    Rectangle {
        objectName: "swatch"
        x: 700
        y: 20
        width: 40
        height: 40
        color: "#22D3EE"
    }
    Rectangle {
        objectName: "button"
        x: 700
        y: 80
        width: 120
        height: 44
        color: "#06B6D4"
        Accessible.role: Accessible.Button
        Accessible.name: L10n.text.back
        MouseArea {
            anchors.fill: parent
            onClicked: screen.clicks += 1
        }
    }
    TextInput {
        objectName: "input"
        x: 700
        y: 140
        width: 300
        height: 30
        color: "#F1F5F9"
        focus: true
    }
    Shortcut {
        sequence: "Ctrl+O"
        onActivated: screen.shortcuts += 1
    }
    DropArea {
        objectName: "dropTarget"
        x: 700
        y: 200
        width: 300
        height: 120
        onDropped: (drop) => {
            screen.dropped = drop.urls.map(u => u.toString());
            drop.accept(Qt.CopyAction);
        }
    }
    ListView {
        objectName: "transfers"
        x: 20
        y: 360
        width: 600
        height: 400
        clip: true
        model: screen.transfers
        delegate: Text {
            required property var note
            required property string transferId
            objectName: "note:" + transferId
            width: ListView.view.width
            elide: Text.ElideRight
            color: "#F1F5F9"
            textFormat: Text.PlainText
            text: note === null || note === undefined ? "" : note
        }
    }
}
