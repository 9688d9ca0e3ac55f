import QtQuick
import Kivo.Navigation
import Kivo.Chats
import Kivo.L10n
import Kivo.Overlays

// Wraps the shell: shows its content unchanged and, once per incoming transfer held back
// on a metered network, asks "Download <size> on mobile data?" with "Wait for Wi-Fi" and
// "Download now". Closing the dialog otherwise counts as waiting; the dialog closes by
// itself once its transfer no longer waits.
Item {
    id: prompt

    required property EngineScope scope
    default property alias content: holder.data
    readonly property alias state: asker

    objectName: "MobileDataPrompt"

    Item {
        id: holder

        anchors.fill: parent
    }

    MobileDataQuestion {
        id: asker

        scope: prompt.scope
        onToast: text => KivoOverlays.showKivoToast(text)
        property OverlayRoute route: null

        onAsk: (transferId, title) => {
            const route = KivoOverlays.showKivoDialog(prompt, title, L10n.text.mobileDataBody, [
                {label: L10n.text.mobileDataWait, value: false},
                {label: L10n.text.mobileDataDownload, value: true, primary: true}])
            asker.route = route
            route.finished.connect(value => {
                if (asker.route === route)
                    asker.route = null
                asker.answer(transferId, value === true)
            })
        }
        onWithdrawn: {
            const route = asker.route
            asker.route = null
            if (route)
                route.close()
        }
    }
}
