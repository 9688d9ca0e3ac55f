// Qt 6.4 does not let a Loader make a bound component (pragma ComponentBehavior: Bound),
// and this file's loaded components read ids outside them, so qmllint leaves those be.
// qmllint disable unqualified
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Kivo.Chats
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Root
import Kivo.Setup
import Kivo.Shell

// A booted engine: the splash until its first snapshot, then the root navigator, whose
// first page is the identity's first screen: the app shell, the set-up screen or a status
// screen. The navigation pushes on it (installed with the shell's pages), invites open on
// it and shared files open "Send to" over it. The toasts show above every page, the
// transfer and set-up services' among them; the chats they open open through the
// navigation.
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
        focus: true

        initialItem: FocusScope {
            readonly property bool shellShown: readyView.ready.firstRoute === "appShell"

            // Made anew each time the identity comes to the shell. A loader is a focus
            // scope: the active one has the focus, so that what asks for it inside (the
            // set-up's username field) gets it.
            Loader {
                anchors.fill: parent
                active: parent.shellShown
                focus: active

                sourceComponent: AppShell {
                    scope: readyView.ready.scope
                    shell: readyView.ready.shell
                    transferServices: readyView.ready.transferServices
                    setupServices: readyView.ready.setupServices
                }
            }

            // The set-up or a status screen, made anew for each route.
            Loader {
                anchors.fill: parent
                active: !parent.shellShown
                focus: active
                sourceComponent: {
                    switch (readyView.ready.firstRoute) {
                    case "accountStatus": return accountStatusScreen
                    case "recoveryStatus": return recoveryStatusScreen
                    default: return setUpScreen
                    }
                }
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
        target: readyView.ready.setupServices

        function onToast(text) {
            KivoOverlays.showKivoToast(text)
        }
    }

    Component {
        id: setUpScreen

        SetUpScreen {
            services: readyView.ready.setupServices
        }
    }

    Component {
        id: accountStatusScreen

        AccountStatusScreen {
            services: readyView.ready.setupServices
            status: readyView.ready.accountStatus
            username: readyView.ready.username
        }
    }

    Component {
        id: recoveryStatusScreen

        RecoveryStatusScreen {
            services: readyView.ready.setupServices
            pendingRecovery: readyView.ready.pendingRecovery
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
