import QtQuick
import Kivo.Theme
import Kivo.Components

// The tappable area under every control: one child laid out at its own size, at
// `alignment`, inside an area of at least 44 by 44; a tap anywhere in the area emits
// `activated`, as do Enter and Space while it has the focus. No press feedback; the keyboard
// focus is a ring over the area, in the accent with a page-coloured ring inside it, so it
// shows on any fill, the accent's too.
//
//   actionable   true (default); false: disabled, not focusable, taps go to what lies beneath
//   label        accessibility name; when given, the child's own accessible content is hidden
//   alignment    Qt.Align* of the child (default centred)
//   selected     reported to accessibility
//   toggled      undefined (a button) or a bool: a switch with that state; never changed here
//   focusRadius  the corner radius of the focus ring (8; pills and circles give theirs)
//
//   KivoTappable { label: "Search"; onActivated: search.open(); KivoIcon { glyph: KivoGlyph.Search } }
//
// It is one accessibility node (KivoTapTarget): a button (checkable when toggled is set),
// enabled exactly when actionable, named by the label or else by the child's texts.
KivoTapTarget {
    id: tappable

    signal activated()

    property string label: ""
    property int alignment: Qt.AlignCenter
    property real focusRadius: 8
    default property alias content: holder.data

    readonly property bool isSwitch: toggled !== undefined && toggled !== null
    readonly property Item child: holder.children.length > 0 ? holder.children[0] : null

    function activate() {
        if (tappable.actionable)
            tappable.activated();
    }

    implicitWidth: Math.max(44, holder.width)
    implicitHeight: Math.max(44, holder.height)
    enabled: actionable
    activeFocusOnTab: actionable

    spokenName: label
    actionable: true
    Accessible.role: Accessible.Button
    Accessible.name: label

    Keys.onPressed: (event) => {
        if (!tappable.actionable)
            return;
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true;
            if (!event.isAutoRepeat)
                tappable.activate();
        }
    }

    // Below the child, so that a control inside it (a toggle in a row) keeps its own taps.
    MouseArea {
        objectName: "tapArea"
        anchors.fill: parent
        visible: tappable.actionable
        cursorShape: Qt.PointingHandCursor
        onClicked: tappable.activate()
    }

    Item {
        id: holder

        width: tappable.child ? tappable.child.width : 0
        height: tappable.child ? tappable.child.height : 0
        x: (tappable.alignment & Qt.AlignLeft) ? 0
            : (tappable.alignment & Qt.AlignRight) ? tappable.width - width
            : (tappable.width - width) / 2
        y: (tappable.alignment & Qt.AlignTop) ? 0
            : (tappable.alignment & Qt.AlignBottom) ? tappable.height - height
            : (tappable.height - height) / 2
    }

    // Keyboard focus, over the child.
    Rectangle {
        objectName: "focusMark"
        anchors.fill: parent
        visible: tappable.activeFocus
        radius: tappable.focusRadius
        color: "transparent"
        border.width: 2
        border.color: KivoTheme.accent

        Rectangle {
            anchors.fill: parent
            anchors.margins: 2
            radius: Math.max(0, tappable.focusRadius - 2)
            color: "transparent"
            border.width: 2
            border.color: KivoTheme.pageBackground
        }
    }
}
