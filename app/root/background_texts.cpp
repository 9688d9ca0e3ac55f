/*
 * Words the background status by passing each call to one owned message table; only byte counts go
 * through formatBytes, which gets the same table. Texts nest: speed takes a size that is already
 * text, and bgSending and bgReceiving a file text, so the inner text is made first.
 */
#include "app/root/background_texts.hpp"

#include <utility>

#include "app/l10n/formatters.hpp"

namespace kivo::ui {

TableBackgroundTexts::TableBackgroundTexts() : TableBackgroundTexts(lookupAppLocalizations(u"en")) {}

// The table must not be null: the methods dereference it without a test.
TableBackgroundTexts::TableBackgroundTexts(std::unique_ptr<AppLocalizations> table) : table_(std::move(table)) {}

QString TableBackgroundTexts::fileCount(qint64 files) const { return table_->fileCount(files); }
QString TableBackgroundTexts::percent(qint64 wholePercent) const { return table_->percent(wholePercent); }
QString TableBackgroundTexts::bytes(qint64 count) const { return formatBytes(*table_, count); }
QString TableBackgroundTexts::speed(const QString& size) const { return table_->speed(size); }
QString TableBackgroundTexts::transfersActive(qint64 count) const { return table_->transfersActive(count); }
QString TableBackgroundTexts::transfersWaiting(qint64 count) const { return table_->transfersWaiting(count); }
QString TableBackgroundTexts::bgSending(const QString& files) const { return table_->bgSending(files); }
QString TableBackgroundTexts::bgReceiving(const QString& files) const { return table_->bgReceiving(files); }

}  // namespace kivo::ui
