import QtQuick
import Kivo.Root

// The boot's screens: the splash while the engine starts, the start-failed screen with
// "Try again", and the ready engine's screens.
Item {
    id: view

    required property KivoRoot root

    SplashScreen {
        anchors.fill: parent
        visible: view.root.splashShown
    }

    StartFailedScreen {
        anchors.fill: parent
        visible: view.root.startFailedShown
        message: view.root.failure
        onRetryRequested: view.root.retry()
    }

    // One view per booted engine: a new engine gets a new navigator.
    Repeater {
        model: view.root.readyShown && view.root.ready !== null ? [view.root.ready] : []

        EngineReadyView {
            required property EngineReady modelData

            anchors.fill: parent
            ready: modelData
        }
    }
}
