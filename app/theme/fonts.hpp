#pragma once
// The bundled fonts: Inter (400, 500, 600, 700) and JetBrains Mono (400, 500), built into
// the program as a Qt resource from Debian's font packages.

#include <QStringList>

namespace kivo::ui {

// Adds the bundled fonts to the application's font database, once per process (later
// calls give the same answer): the families they added ("Inter", "JetBrains Mono"), without
// those of a file that did not load (each such file writes a warning). Needs the
// QGuiApplication.
QStringList registerKivoFonts();

// The resource paths of the bundled font files.
QStringList kivoFontFiles();

}  // namespace kivo::ui
