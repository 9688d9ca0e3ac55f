import QtQuick
import Kivo.Guest
import Kivo.Lock
import Kivo.Root
import Kivo.Theme

// The app's content under the lock's gate, which covers every route, inside the host of the
// guest approval prompt (which asks only while the engine runs and the lock is open).
Rectangle {
    id: main

    required property KivoApp app

    objectName: "kivoMain"
    color: KivoTheme.pageBackground

    GuestPromptHost {
        anchors.fill: parent
        lock: main.app.lock
        scope: main.app.root.ready ? main.app.root.ready.scope : null

        AppLockGate {
            anchors.fill: parent
            lock: main.app.lock

            KivoRootView {
                anchors.fill: parent
                root: main.app.root
            }
        }
    }
}
