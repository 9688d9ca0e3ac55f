import QtQuick
import Kivo.Navigation

// Placeholder of the invite confirmation of one link (`mine`: this user's own invite).
ScreenPlaceholder {
    required property EngineScope scope
    required property string link
    property bool mine: false

    objectName: "InviteConfirmationScreen"
    title: "InviteConfirmationScreen"
    detail: mine ? link + " (mine)" : link
}
