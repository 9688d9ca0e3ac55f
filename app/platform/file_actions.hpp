#pragma once
// The actions on a saved file that the transfer menu and details offer: open, show in
// folder (reveal) and share.
//
// PlatformFileActions on the desktop opens the file's URL with the desktop opener
// (xdg-open on Linux) and reveals it through the shell's "reveal" on "kivo/file_actions";
// elsewhere it opens through the shell's "openFile" with the content URI of the file's
// published copy. Share always goes to the shell's "shareFile". Open and share never fail
// for a missing handler or a platform error (KivoPlatform's rule); reveal passes every
// failure on as RevealFailed.

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

#include "app/platform/method_channel.hpp"

namespace kivo::ui {

class KivoPlatform;

inline constexpr QLatin1String kFileActionsChannel{"kivo/file_actions"};

class FileActions {
 public:
  virtual ~FileActions() = default;
  // Whether the file was opened.
  virtual QCoro::Task<bool> open(QString path) = 0;
  virtual QCoro::Task<void> reveal(QString path) = 0;
  virtual QCoro::Task<void> share(QString path) = 0;
};

// The shell did not reveal the file: it has no handler for "reveal" (code empty) or
// answered a platform error.
class RevealFailed : public std::runtime_error {
 public:
  RevealFailed(QString code, QString message);

  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  bool notImplemented() const { return code_.isEmpty(); }

 private:
  QString code_;
  QString message_;
};

// Opens a URL on the desktop; true when it was handed to an opener.
using UrlOpener = std::function<bool(const QUrl& url)>;
// The content URI of the published copy of a saved file, or none.
using PublishedLookup = std::function<std::optional<QString>(const QString& path)>;

// QDesktopServices::openUrl.
bool openWithDesktop(const QUrl& url);

class PlatformFileActions final : public FileActions {
 public:
  // platform and fileActions (the UI's end of "kivo/file_actions") outlive this object. An
  // empty lookup finds nothing (nothing is published on the desktop).
  PlatformFileActions(bool desktop, KivoPlatform& platform, MethodChannel& fileActions, PublishedLookup lookup = {},
                      UrlOpener opener = openWithDesktop);

  QCoro::Task<bool> open(QString path) override;
  QCoro::Task<void> reveal(QString path) override;
  QCoro::Task<void> share(QString path) override;

 private:
  std::optional<QString> publishedUri(const QString& path) const;

  const bool desktop_;
  KivoPlatform& platform_;
  MethodChannel& fileActions_;
  PublishedLookup lookup_;
  UrlOpener opener_;
};

}  // namespace kivo::ui
