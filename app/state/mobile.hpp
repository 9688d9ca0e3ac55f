#pragma once
// The paths the UI takes only on mobile platforms. On iOS: the app channel "kivo/ios_app",
// the transfer guard that pauses running transfers before the system suspends the app and
// resumes them on return, accepting transfers held for storage once there is room, the
// photo picker, the code scanner and push tokens. On every platform but the desktop:
// publishing received files to a public downloads folder and releasing the copies of send
// sources. This build runs on the desktop and takes none of them: there is no app channel,
// no guard is built, nothing is published, and the shell's mobile methods (pickFiles,
// pickMedia, publishDownload, pruneCopies, freeSpace) are never called.

#include <memory>

#include "app/engine/transfer_list.hpp"
#include "app/platform/platform_info.hpp"

namespace kivo::ui {

// Which mobile paths a platform takes.
struct MobilePaths {
  bool iosAppChannel = false;     // "kivo/ios_app", its entries and background expiry
  bool transferGuard = false;     // pause before suspension, resume on return
  bool acceptWhenRoom = false;    // transfers held for storage, once there is room
  bool scanner = false;           // the camera code scanner
  bool publishDownloads = false;  // received files to a public downloads folder
  bool releaseCopies = false;     // "pruneCopies" for the copies of send sources

  static constexpr MobilePaths of(const PlatformInfo& p) {
    const bool mobile = !p.desktop;
    return MobilePaths{p.iOS, p.iOS, p.iOS, p.iOS, mobile, mobile};
  }

  bool operator==(const MobilePaths&) const = default;
};

// What the platform integration runs at every transfer list where a mobile path is
// taken: the transfer guard's update and the download publishing's sync.
class MobileHooks {
 public:
  virtual ~MobileHooks() = default;
  virtual void update(const TransferList& transfers) = 0;
};

// None on the desktop. This build carries no mobile host, so there is none elsewhere
// either.
std::unique_ptr<MobileHooks> mobileHooksFor(const PlatformInfo& platform);

}  // namespace kivo::ui
