import QtQuick
import Kivo.Navigation

// Placeholder of the screen of that name.
ScreenPlaceholder {
    required property EngineScope scope

    objectName: "TransfersScreen"
    title: "TransfersScreen"
}
