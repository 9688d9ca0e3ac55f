#pragma once
// What a channel value holds, as the shell's codec sends it: null, a text, a list, a map
// with text keys, an integer or a truth value. Each test asks for exactly that type; no
// conversions (the text "true" is not a truth value, 3.0 is not an integer).

#include <QMetaType>
#include <QVariant>

#include <limits>

namespace kivo::ui::variants {

inline bool isNull(const QVariant& v) { return !v.isValid() || v.typeId() == QMetaType::Nullptr; }
inline bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }
inline bool isList(const QVariant& v) { return v.typeId() == QMetaType::QVariantList; }
inline bool isMap(const QVariant& v) { return v.typeId() == QMetaType::QVariantMap; }
inline bool isBool(const QVariant& v) { return v.typeId() == QMetaType::Bool; }
inline bool isInteger(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}
// An integer's value; unsigned values above the largest qint64 give that value.
inline qint64 integerOf(const QVariant& v) {
  if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong) {
    const qulonglong u = v.toULongLong();
    return u > qulonglong(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(u);
  }
  return v.toLongLong();
}

}  // namespace kivo::ui::variants
