// Writes the header of L10nTexts, the fixed texts of the message table as one constant
// property each, for QML: moc does not expand the table's X-macro, so the class is spelt
// out here from it. usage: kivo_ui_texts_gen <header to write>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "app/l10n/app_localizations.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <header to write>\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << "#pragma once\n"
         "// Written by kivo_ui_texts_gen from KIVO_FIXED_TEXTS (app/l10n/app_localizations.hpp).\n"
         "\n"
         "#include <QObject>\n"
         "#include <QString>\n"
         "#include <QtQml/qqml.h>\n"
         "\n"
         "#include \"app/l10n/app_localizations.hpp\"\n"
         "\n"
         "namespace kivo::ui::l10n_qml {\n"
         "\n"
         "// The fixed texts of a message table, read by name in QML (L10n.text.back).\n"
         "class L10nTexts : public QObject {\n"
         "  Q_OBJECT\n"
         "  QML_ANONYMOUS\n";
#define KIVO_TEXT_PROPERTY(method, english) out << "  Q_PROPERTY(QString " #method " READ " #method " CONSTANT FINAL)\n";
  KIVO_FIXED_TEXTS(KIVO_TEXT_PROPERTY)
#undef KIVO_TEXT_PROPERTY
  out << "\n"
         " public:\n"
         "  L10nTexts(const kivo::ui::AppLocalizations& table, QObject* parent) : QObject(parent), table_(table) {}\n"
         "\n";
#define KIVO_TEXT_GETTER(method, english) out << "  QString " #method "() const { return table_." #method "(); }\n";
  KIVO_FIXED_TEXTS(KIVO_TEXT_GETTER)
#undef KIVO_TEXT_GETTER
  out << "\n"
         " private:\n"
         "  const kivo::ui::AppLocalizations& table_;\n"
         "};\n"
         "\n"
         "}  // namespace kivo::ui::l10n_qml\n";
  out.close();
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
