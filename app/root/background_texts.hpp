#pragma once
// The background status's texts from the app's message table and its byte formatter.

#include <memory>

#include "app/l10n/app_localizations.hpp"
#include "app/state/background.hpp"

namespace kivo::ui {

class TableBackgroundTexts final : public BackgroundTexts {
 public:
  // The English table.
  TableBackgroundTexts();
  explicit TableBackgroundTexts(std::unique_ptr<AppLocalizations> table);

  QString fileCount(qint64 files) const override;
  QString percent(qint64 wholePercent) const override;
  QString bytes(qint64 count) const override;
  QString speed(const QString& size) const override;
  QString transfersActive(qint64 count) const override;
  QString transfersWaiting(qint64 count) const override;
  QString bgSending(const QString& files) const override;
  QString bgReceiving(const QString& files) const override;

 private:
  std::unique_ptr<AppLocalizations> table_;
};

}  // namespace kivo::ui
