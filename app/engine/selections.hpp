#pragma once
// The per-key selections of an engine scope: the conversation with one peer, the files
// of one album, one transfer, and the details of one transfer. The scope makes the first
// three on request, keeps one per key for its life and feeds each every new state whose
// transfer list changed; each notifies only when its own value changes (==).

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "app/engine/async_value.hpp"
#include "app/engine/engine_state.hpp"
#include "app/engine/models.hpp"

namespace kivo::ui {

class TransfersRepository;

// The transfers with one peer that belong to the conversation (not album-only), in the
// state's order.
class ConversationSelection : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString peer READ peer CONSTANT)
  Q_PROPERTY(QList<kivo::ui::Transfer> transfers READ transfers NOTIFY transfersChanged)

 public:
  ConversationSelection(QString peer, const EngineState& state, QObject* parent = nullptr);

  static QList<Transfer> select(const QString& peer, const EngineState& state);

  const QString& peer() const { return peer_; }
  const QList<Transfer>& transfers() const { return transfers_; }
  void update(const EngineState& state);

 Q_SIGNALS:
  void transfersChanged();

 private:
  QString peer_;
  QList<Transfer> transfers_;
};

// The files of one album (EngineState::albumFiles).
class AlbumFilesSelection : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString albumId READ albumId CONSTANT)
  Q_PROPERTY(QList<kivo::ui::AlbumFile> files READ files NOTIFY filesChanged)

 public:
  AlbumFilesSelection(QString albumId, const EngineState& state, QObject* parent = nullptr);

  const QString& albumId() const { return albumId_; }
  const QList<AlbumFile>& files() const { return files_; }
  void update(const EngineState& state);

 Q_SIGNALS:
  void filesChanged();

 private:
  QString albumId_;
  QList<AlbumFile> files_;
};

// One transfer by id (EngineState::transfer), or none while the list has none.
class TransferSelection : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString transferId READ transferId CONSTANT)
  Q_PROPERTY(bool present READ present NOTIFY transferChanged)
  // The transfer; a default one while there is none.
  Q_PROPERTY(kivo::ui::Transfer transfer READ transferOrEmpty NOTIFY transferChanged)

 public:
  TransferSelection(QString transferId, const EngineState& state, QObject* parent = nullptr);

  const QString& transferId() const { return transferId_; }
  const std::optional<Transfer>& transfer() const { return transfer_; }
  bool present() const { return transfer_.has_value(); }
  Transfer transferOrEmpty() const { return transfer_.value_or(Transfer{}); }
  void update(const EngineState& state);

 Q_SIGNALS:
  void transferChanged();

 private:
  QString transferId_;
  std::optional<Transfer> transfer_;
};

// The details of one transfer: fetched when made and again whenever that transfer
// changes (not when others do). While a new fetch runs the last details stay. It belongs
// to whoever asked for it; it stops following the transfer when the selection goes.
class TransferDetailsValue : public AsyncData<TransferDetails> {
  Q_OBJECT

 public:
  TransferDetailsValue(TransferSelection* transfer, std::shared_ptr<TransfersRepository> repository,
                       QObject* parent = nullptr);

  const QString& transferId() const { return transferId_; }

 private:
  void fetch(Keep keep);

  QString transferId_;
  std::shared_ptr<TransfersRepository> repository_;
};

}  // namespace kivo::ui
