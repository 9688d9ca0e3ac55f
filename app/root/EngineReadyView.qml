import QtQuick
import QtQuick.Controls
import Kivo.Root

// A booted engine: the splash until its first snapshot, then the root navigator, whose
// first route is the identity's first screen.
Item {
    id: readyView

    required property EngineReady ready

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

    StackView {
        id: navigator

        objectName: "navigator"
        anchors.fill: parent
        visible: readyView.ready.loaded
        initialItem: RoutePlaceholder {
            route: readyView.ready.firstRoute
            detail: readyView.detailOf(readyView.ready.firstRoute)
        }

        Component.onCompleted: readyView.ready.attachNavigator()
        Component.onDestruction: readyView.ready.detachNavigator()
    }

    Component {
        id: pushedRoute

        RoutePlaceholder {}
    }

    Connections {
        target: readyView.ready

        function onPopToFirst() {
            navigator.pop(null)
        }

        function onInviteOpened(link) {
            navigator.push(pushedRoute, { route: "invite", detail: link })
        }

        function onShareOpened(files) {
            navigator.push(pushedRoute, { route: "shareTarget", detail: files.map(f => f.name).join(", ") })
        }
    }
}
