import QtQuick
import Kivo.Theme

// A row's time, in KivoText.micro.
//   text  the time text
Text {
    textFormat: Text.PlainText
    maximumLineCount: 1
    font: KivoText.micro.font
    color: KivoText.micro.color
}
