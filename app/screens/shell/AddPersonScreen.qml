import QtQuick
import Kivo.Navigation

// Placeholder of the add-person screen; its close action is its "Back".
ScreenPlaceholder {
    required property EngineScope scope

    objectName: "AddPersonScreen"
    title: "AddPersonScreen"
}
