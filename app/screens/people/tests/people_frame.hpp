#pragma once
// What the people screens' tests share: the QML modules the screens import, linked in
// statically (one source of a program includes this header), and a page frame: a
// navigator installed with the invite page, the screen under test as its first page and
// the toast layer on top.
#include <QString>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Kivo_PeoplePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_GuestPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_TransfersPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_LockPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_OverlaysPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_NavigationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_L10nPlugin)

namespace people_frame {

// `body` "add" starts on the add person screen, "invite" on the confirmation of `link`,
// "scan" on the scan screen;
// `closed` counts the first page's close actions.
inline constexpr char kFrame[] = R"(
import QtQuick
import QtQuick.Controls
import Kivo.People
import Kivo.Navigation
import Kivo.Overlays
import Kivo.Theme

Rectangle {
    id: frame
    required property EngineScope scope
    property string body: "add"
    property string link: ""
    property bool mine: false
    property int closed: 0
    readonly property alias navigator: nav
    color: KivoTheme.pageBackground

    StackView {
        id: nav
        objectName: "navigator"
        anchors.fill: parent
        initialItem: frame.body === "add" ? addPage : frame.body === "scan" ? scanPage : invitePage
    }
    Component { id: scanPage; ScanScreen {} }
    Component { id: addPage; AddPersonScreen { scope: frame.scope; canClose: true; onCloseRequested: frame.closed++ } }
    Component {
        id: invitePage
        InviteConfirmationScreen { scope: frame.scope; link: frame.link; mine: frame.mine; onCloseRequested: frame.closed++ }
    }
    RoutePages {
        id: pages
        invite: Component { InviteConfirmationScreen { scope: frame.scope; onCloseRequested: Navigation.pop() } }
    }
    ToastLayer { anchors.fill: parent; z: 10 }
    Component.onCompleted: Navigation.install(nav, pages, null, frame.scope, null)
}
)";

inline QString frame() { return QString::fromLatin1(kFrame); }

}  // namespace people_frame
