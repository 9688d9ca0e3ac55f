import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Kivo.Chats
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Root
import Kivo.Shell

// A booted engine: the splash until its first snapshot, then the root navigator, whose
// first page is the identity's first screen: the app shell, or a screen not built yet. The
// navigation pushes on it (installed with the shell's pages), invites open on it and shared
// files open "Send to" over it. The
// toasts show above every page, the transfer services' among them; the chats they open
// open through the navigation.
Item {
    id: readyView

    required property EngineReady ready

    // Runs fn after the window's next frame (at once without a window).
    function afterFrame(fn) {
        const window = readyView.Window.window
        if (!window) {
            fn()
            return
        }
        const once = () => {
            window.frameSwapped.disconnect(once)
            fn()
        }
        window.frameSwapped.connect(once)
        window.requestUpdate()
    }

    function detailOf(route) {
        if (route === "accountStatus")
            return readyView.ready.username
        if (route === "recoveryStatus")
            return readyView.ready.pendingRecovery.username
        return ""
    }

    SplashScreen {
        anchors.fill: parent
        visible: !readyView.ready.loaded
    }

    ShellRoutes {
        id: routes

        scope: readyView.ready.scope
        transferServices: readyView.ready.transferServices
    }

    StackView {
        id: navigator

        objectName: "navigator"
        anchors.fill: parent
        visible: readyView.ready.loaded

        initialItem: Item {
            readonly property bool shellShown: readyView.ready.firstRoute === "appShell"

            // Made anew each time the identity comes to the shell.
            Loader {
                anchors.fill: parent
                active: parent.shellShown

                sourceComponent: AppShell {
                    scope: readyView.ready.scope
                    shell: readyView.ready.shell
                    transferServices: readyView.ready.transferServices
                }
            }

            RoutePlaceholder {
                anchors.fill: parent
                visible: !parent.shellShown
                route: parent.shellShown ? "" : readyView.ready.firstRoute
                detail: readyView.detailOf(readyView.ready.firstRoute)
            }
        }

        Component.onCompleted: {
            Navigation.install(navigator, routes, readyView.ready.shell, readyView.ready.scope,
                               readyView.ready.pendingInvite)
            readyView.ready.attachNavigator()
        }
        Component.onDestruction: {
            readyView.ready.detachNavigator()
            Navigation.uninstall(navigator)
        }
    }

    ToastLayer {
        anchors.fill: parent
        visible: readyView.ready.loaded
    }

    ShareTargetOpener {
        id: shareTarget

        scope: readyView.ready.scope
        drafts: readyView.ready.drafts
    }

    Connections {
        target: readyView.ready.transferServices

        function onToast(text) {
            KivoOverlays.showKivoToast(text)
        }
    }

    Connections {
        target: readyView.ready

        function onChatOpened(peer) {
            Navigation.openChat(navigator, peer)
        }

        function onPopToFirst() {
            Navigation.popToFirst()
        }

        // Over the page shown now, once it has been drawn.
        function onInviteOpened(link) {
            readyView.afterFrame(() => Navigation.push(Navigation.inviteRoute(link)))
        }

        function onShareOpened(files) {
            shareTarget.showShareTarget(navigator, files)
        }
    }
}
