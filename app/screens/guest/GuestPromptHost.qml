pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Lock
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Guest

// The host of the approval prompt around the whole app: it shows its content and opens a
// non-dismissible approval sheet for the oldest waiting batch, one at a time, while the
// engine runs (scope is set) and the app lock is open. It tries again at every lock
// change, after the frame of every change of the number of waiting batches, and when a
// sheet closes. Locking closes an open sheet; its batch waits and is asked about again
// after the unlock.
//
//   GuestPromptHost { lock: app.lock; scope: booted ? ready.scope : null; AppLockGate { ... } }
Item {
    id: host

    required property AppLock lock
    // The booted engine's scope; null before the engine runs.
    property EngineScope scope: null
    default property alias content: stage.data

    readonly property GuestServices services: host.scope ? Guests.of(host.scope) : null
    // An approval sheet is open (or closing).
    readonly property bool showing: host.route !== null
    property OverlayRoute route: null
    // The batch the open sheet asks about.
    property string askingId: ""
    property bool gone: false

    function maybeShow() {
        if (host.gone || host.showing)
            return;
        if (!host.services || host.lock.locked)
            return;
        if (host.services.waiting === 0)
            return;
        if (!host.Window.window) {
            Guests.later(host, host.maybeShow);
            return;
        }
        host.askingId = host.services.oldestWaiting;
        const route = KivoOverlays.showKivoSheet(host, approvalSheet, false);
        host.route = route;
        // Bound to the host: nothing runs once it is gone.
        route.finished.connect(host, () => {
            if (!host || host.gone)
                return;
            host.route = null;
            host.maybeShow();
        });
    }

    function closeSheet() {
        if (host.route)
            host.route.close();
    }

    Item {
        id: stage

        objectName: "guestPromptContent"
        anchors.fill: parent
    }

    Connections {
        target: host.lock

        function onChanged() {
            if (host.lock.locked)
                host.closeSheet();
            host.maybeShow();
        }
    }

    Connections {
        target: host.services

        function onWaitingChanged() {
            Guests.later(host, host.maybeShow);
        }
    }

    // A new engine: the old one's sheet goes.
    onServicesChanged: {
        host.closeSheet();
        Guests.later(host, host.maybeShow);
    }
    Component.onCompleted: Guests.later(host, host.maybeShow)
    Component.onDestruction: {
        host.gone = true;
        host.closeSheet();
    }

    Component {
        id: approvalSheet

        GuestApprovalSheet {
            services: host.services
            batchId: host.askingId
        }
    }
}
