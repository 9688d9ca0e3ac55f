import QtQuick
import Kivo.Navigation

// Placeholder of the conversation with one peer (a username or "#guest"); its close
// action, when given, is its "Back".
ScreenPlaceholder {
    required property EngineScope scope
    required property string peer

    objectName: "ConversationScreen"
    title: "ConversationScreen"
    detail: peer
}
