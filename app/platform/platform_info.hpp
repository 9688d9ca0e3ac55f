#pragma once
// What the platform offers, fixed for the build, and the clock screens and state read the
// current time through. This build runs on the desktop (Linux): files can be dropped on a
// conversation; there is no iOS, no mobile-data setting and no photo picker.

#include <QDateTime>
#include <QObject>

#include <functional>

namespace kivo::ui {

struct PlatformInfo {
  Q_GADGET
  Q_PROPERTY(bool desktop MEMBER desktop CONSTANT)
  Q_PROPERTY(bool iOS MEMBER iOS CONSTANT)
  Q_PROPERTY(bool dropEnabled MEMBER dropEnabled CONSTANT)
  Q_PROPERTY(bool mobileDataSetting MEMBER mobileDataSetting CONSTANT)
  Q_PROPERTY(bool photoPickerEnabled MEMBER photoPickerEnabled CONSTANT)

 public:
  bool desktop = true;
  bool iOS = false;
  bool dropEnabled = true;          // the desktop's: files dropped on a conversation
  bool mobileDataSetting = false;   // "Use mobile data" is offered: iOS only
  bool photoPickerEnabled = false;  // "Attach files" offers photos too: as mobile data

  // The rules, from whether the app runs on the desktop and, off it, on iOS.
  static constexpr PlatformInfo of(bool onDesktop, bool onIOS) {
    const bool ios = !onDesktop && onIOS;
    return PlatformInfo{onDesktop, ios, onDesktop, ios, ios};
  }
  // This build's.
  static constexpr PlatformInfo current() { return of(true, false); }

  bool operator==(const PlatformInfo&) const = default;
};

// The current local time; tests give their own.
using Clock = std::function<QDateTime()>;
inline QDateTime systemClockNow() { return QDateTime::currentDateTime(); }

}  // namespace kivo::ui
