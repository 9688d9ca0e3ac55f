import QtQuick
import Kivo.Lock
import Kivo.Root
import Kivo.Theme

// The app's content under the lock's gate, which covers every route.
Rectangle {
    id: main

    required property KivoApp app

    objectName: "kivoMain"
    color: KivoTheme.pageBackground

    AppLockGate {
        anchors.fill: parent
        lock: main.app.lock

        KivoRootView {
            anchors.fill: parent
            root: main.app.root
        }
    }
}
