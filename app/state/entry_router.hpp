#pragma once
// The routing of what the shell hands the app (platform/entries): EntryRouter takes every
// entry the shell queued before the UI was ready and every one after, and routes each
// exactly once: a link that is an invite link to openInvite, shared files to the
// PendingShare.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

#include "app/platform/entries.hpp"

namespace kivo::ui {

class KivoPlatform;
class PendingInvite;

// Files shared into the app, held until the ready app shows them. Starts with none.
class PendingShare : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool pending READ pending NOTIFY changed)

 public:
  using QObject::QObject;

  // Appends the files to those pending; an empty list changes nothing.
  void open(const QList<PickedFile>& files);
  // The pending files (none when there are none), which are cleared.
  std::optional<QList<PickedFile>> take();

  const std::optional<QList<PickedFile>>& files() const { return files_; }
  bool pending() const { return files_.has_value(); }

 Q_SIGNALS:
  void changed();

 private:
  std::optional<QList<PickedFile>> files_;
};

// Opens an invite link: the confirmation now when the app can show it, else later.
using OpenInvite = std::function<void(const QString& link)>;

// The app's openInvite: trims the link and ignores an empty one; shows it when canShow()
// holds (the engine started, the window is there and the identity can use the app), else
// keeps it in the pending invite. Never throws.
void openInvite(const QString& link, PendingInvite& pending, const std::function<bool()>& canShow,
                const std::function<void(const QString&)>& show);

// Routes one entry: an invite link that passes isInviteLink to openInvite (others are
// dropped), shared files to the pending share.
void routeEntry(const PlatformEntry& entry, const OpenInvite& open, PendingShare& share);

// The routing of entries for as long as it lives: made, it listens to the platform's
// entries first and then asks "takeEntries", routing the queued ones when they come; the
// shell sends every later entry as an "entry" call, which the listener already hears.
class EntryRouter : public QObject {
  Q_OBJECT

 public:
  // The platform and the share outlive the router.
  EntryRouter(KivoPlatform& platform, OpenInvite open, PendingShare& share, QObject* parent = nullptr);

 private:
  static QCoro::Task<void> takeQueued(QPointer<EntryRouter> self, KivoPlatform& platform);
  void route(const PlatformEntry& entry);

  OpenInvite open_;
  PendingShare& share_;
};

}  // namespace kivo::ui
