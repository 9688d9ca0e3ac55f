import QtQuick
import Kivo.Navigation
import Kivo.Theme
import Kivo.Components

// The full form of every chats-list row: the avatar, 12 pixels, then the title (with the
// time after 8 pixels) over the chat line (with the presence dot and 6 pixels before it);
// at least 56 high, a one-pixel divider at the bottom when asked, tappable as a whole.
Item {
    id: row

    required property string title
    required property string lineText
    required property int tone
    required property int presence
    required property int rangeStart
    required property int rangeLength
    property string time: ""
    property bool divider: false
    property bool mono: false
    property Item avatar: null

    signal activated()

    implicitWidth: 320
    implicitHeight: Math.max(56, lines.implicitHeight + 16)

    KivoTappable {
        objectName: "rowTap"
        anchors.fill: parent
        onActivated: row.activated()
        alignment: Qt.AlignLeft | Qt.AlignVCenter
        label: row.title + ", " + row.lineText
    }

    Item {
        id: avatarSlot
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: row.avatar ? row.avatar.implicitWidth : 0
        height: row.avatar ? row.avatar.implicitHeight : 0
        children: row.avatar ? [row.avatar] : []
    }

    Column {
        id: lines
        anchors.left: avatarSlot.right
        anchors.leftMargin: row.avatar ? 12 : 0
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Item {
            width: parent.width
            height: Math.max(titleText.implicitHeight, timeText.implicitHeight)

            Text {
                id: titleText
                objectName: "rowTitle"
                anchors.left: parent.left
                anchors.right: timeText.visible ? timeText.left : parent.right
                anchors.rightMargin: timeText.visible ? 8 : 0
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
                text: row.title
                font: KivoText.chatName.font
                color: KivoText.chatName.color
                Accessible.ignored: true
            }
            KivoRowTime {
                id: timeText
                objectName: "rowTime"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: row.time !== ""
                text: row.time
                Accessible.ignored: true
            }
        }

        Item {
            width: parent.width
            height: lineText.implicitHeight

            StatusDot {
                id: dot
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                visible: row.presence >= 0
                presence: row.presence >= 0 ? row.presence : Presence.Offline
            }
            ChatLineText {
                id: lineText
                anchors.left: dot.visible ? dot.right : parent.left
                anchors.leftMargin: dot.visible ? 6 : 0
                anchors.right: parent.right
                text: row.lineText
                tone: row.tone
                rangeStart: row.rangeStart
                rangeLength: row.rangeLength
            }
        }
    }

    Rectangle {
        objectName: "divider"
        visible: row.divider
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: KivoTheme.hairline
    }
}
