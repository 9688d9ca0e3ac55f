import QtQuick
import Kivo.Navigation

// Placeholder of one album's screen; its close action, when given, is its "Back".
ScreenPlaceholder {
    required property EngineScope scope
    required property string albumId

    objectName: "AlbumScreen"
    title: "AlbumScreen"
    detail: albumId
}
