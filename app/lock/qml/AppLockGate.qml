import QtQuick
import Kivo.Lock

// The app's content under the lock. While locked the content stays in the tree, so its
// state survives, but it is hidden and takes no input; the lock screen over it takes every
// click and key. The content is a focus scope of its own: the item that asked for the
// focus meanwhile (a field that appeared under the lock) has it once the lock opens.
Item {
    id: gate

    required property AppLock lock
    default property alias content: stage.data

    FocusScope {
        id: stage
        objectName: "lockedContent"
        anchors.fill: parent
        visible: !gate.lock.locked
        enabled: !gate.lock.locked
        onEnabledChanged: if (enabled) forceActiveFocus()
    }

    LockScreen {
        anchors.fill: parent
        visible: gate.lock.locked
        unavailable: gate.lock.unavailable
        prompting: gate.lock.unlocking
        onUnlockRequested: gate.lock.startUnlock()
    }
}
