import QtQuick
import Kivo.Components

// A screen's title: on the desktop a KivoTopBar with the title and the actions and no
// back control.
//   title    the title text
//   actions  list of trailing Items
KivoTopBar {
    canGoBack: false
}
