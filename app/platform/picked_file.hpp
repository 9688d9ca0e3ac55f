#pragma once
// A file the user picked, dropped or shared into the app, on its way into a draft: where it
// is, its own name, its length, and the stem the user typed to rename it (without the
// extension), if any. The rename rules are in app/state/drafts.hpp.

#include <QHashFunctions>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

namespace kivo::ui {

struct PickedFile {
  Q_GADGET
  Q_PROPERTY(QString path MEMBER path CONSTANT)
  Q_PROPERTY(QString name MEMBER name CONSTANT)
  Q_PROPERTY(qint64 size MEMBER size CONSTANT)

 public:
  QString path{};
  QString name{};  // the file's own name
  qint64 size = 0;
  std::optional<QString> newStem{};  // what the user typed, untrimmed

  bool operator==(const PickedFile&) const = default;
};
inline size_t qHash(const PickedFile& v, size_t seed = 0) {
  return qHashMulti(seed, v.path, v.name, v.size, v.newStem.has_value(), v.newStem.value_or(QString()));
}

}  // namespace kivo::ui
