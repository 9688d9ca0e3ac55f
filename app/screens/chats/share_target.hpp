#pragma once
// The "Send to" sheet's state for files shared into the app: the caption under the title
// (the one file's name, else the file count) and the pick, which adds the files to that
// person's draft (paths already there are skipped) and then signals picked.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/l10n/app_localizations.hpp"
#include "app/state/drafts.hpp"
#include "app/platform/picked_file.hpp"

namespace kivo::ui::chats {

// The caption: the file's name for one file, else fileCount(n).
QString shareCaption(const AppLocalizations& table, const QList<PickedFile>& files);

class ShareTarget : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kivo::ui::Drafts* drafts READ drafts WRITE setDrafts NOTIFY draftsChanged)
  // Each {"path", "name", "size"}, as the root hands them over.
  Q_PROPERTY(QVariantList files READ fileMaps WRITE setFileMaps NOTIFY filesChanged)
  Q_PROPERTY(QString caption READ caption NOTIFY filesChanged)

 public:
  explicit ShareTarget(QObject* parent = nullptr);

  Drafts* drafts() const { return drafts_; }
  void setDrafts(Drafts* drafts);
  const QList<PickedFile>& files() const { return files_; }
  void setFiles(QList<PickedFile> files);
  QVariantList fileMaps() const;
  void setFileMaps(const QVariantList& maps);
  QString caption() const;

  // Adds the files to the person's draft, then signals picked.
  Q_INVOKABLE void pick(const QString& username);

 Q_SIGNALS:
  void draftsChanged();
  void filesChanged();
  void picked(const QString& username);

 private:
  QPointer<Drafts> drafts_;
  QList<PickedFile> files_;
};

}  // namespace kivo::ui::chats
