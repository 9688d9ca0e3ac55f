/*
 * Holds the files shared into the app, as a list for C++ and as maps for QML, and puts them into
 * one person's draft on a pick. Both setters end in setFiles, which signals only when the list
 * differs, and the caption is worked out anew at each read.
 */
#include "app/screens/chats/share_target.hpp"

#include <QVariantMap>

#include "app/platform/entries.hpp"
#include "app/screens/chats/chat_list_model.hpp"

namespace kivo::ui::chats {

QString shareCaption(const AppLocalizations& table, const QList<PickedFile>& files) {
  if (files.size() == 1) return files.first().name;
  // An empty list comes here too, as a count of 0.
  return table.fileCount(files.size());
}

ShareTarget::ShareTarget(QObject* parent) : QObject(parent) {}

void ShareTarget::setDrafts(Drafts* drafts) {
  if (drafts_ == drafts) return;
  drafts_ = drafts;
  Q_EMIT draftsChanged();
}

void ShareTarget::setFiles(QList<PickedFile> files) {
  if (files_ == files) return;
  files_ = std::move(files);
  Q_EMIT filesChanged();
}

QVariantList ShareTarget::fileMaps() const {
  QVariantList out;
  for (const auto& f : files_) {
    out.append(QVariantMap{{QStringLiteral("path"), f.path},
                           {QStringLiteral("name"), f.name},
                           {QStringLiteral("size"), f.size}});
  }
  return out;
}

void ShareTarget::setFileMaps(const QVariantList& maps) {
  QList<PickedFile> files;
  for (const auto& m : maps) {
    // An entry that pickedFileFromMap gives nothing for is dropped, so the list can be shorter
    // than maps.
    if (auto f = pickedFileFromMap(m)) files.append(*f);
  }
  setFiles(std::move(files));
}

QString ShareTarget::caption() const { return shareCaption(chatsTable(), files_); }

void ShareTarget::pick(const QString& username) {
  if (drafts_) drafts_->of(username)->addFiles(files_);
  Q_EMIT picked(username);
}

}  // namespace kivo::ui::chats
