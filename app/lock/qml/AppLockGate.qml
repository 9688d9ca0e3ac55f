import QtQuick
import Kivo.Lock

// The app's content under the lock. While locked the content stays in the tree, so its
// state survives, but it is hidden and takes no input; the lock screen over it takes every
// click and key.
Item {
    id: gate

    required property AppLock lock
    default property alias content: stage.data

    Item {
        id: stage
        objectName: "lockedContent"
        anchors.fill: parent
        visible: !gate.lock.locked
        enabled: !gate.lock.locked
    }

    LockScreen {
        anchors.fill: parent
        visible: gate.lock.locked
        unavailable: gate.lock.unavailable
        prompting: gate.lock.unlocking
        onUnlockRequested: gate.lock.startUnlock()
    }
}
