#pragma once
// One asynchronous value as a screen shows it: loading, data or error. A load runs a
// task and keeps its result; starting a new load drops the result of one still running,
// so the newest load decides. Loading may keep the last data (a refresh) or drop it.

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "app/engine/engine_error.hpp"

namespace kivo::ui {

class AsyncValue : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)

 public:
  using QObject::QObject;

  bool loading() const { return loading_; }
  virtual bool hasData() const = 0;
  bool hasError() const { return error_ != nullptr; }
  // The failure of the last load; null unless there is an error.
  std::exception_ptr error() const { return error_; }
  // The failure as an EngineError; none without an error or for another exception.
  std::optional<EngineError> engineError() const;
  // The EngineError's message or the exception's text; empty without an error.
  QString errorMessage() const;

 Q_SIGNALS:
  void changed();

 protected:
  // Marks a new load: loading, no error; returns its number. Emits changed.
  quint64 begin();
  bool isCurrent(quint64 load) const { return load == load_; }
  // Ends the current load with data (already stored) or with error. Emits changed.
  void succeed();
  void fail(std::exception_ptr error);

 private:
  bool loading_ = true;
  std::exception_ptr error_;
  quint64 load_ = 0;
};

template <class T>
class AsyncData : public AsyncValue {
 public:
  using AsyncValue::AsyncValue;

  const std::optional<T>& data() const { return data_; }
  bool hasData() const override { return data_.has_value(); }

 protected:
  enum class Keep { data, nothing };

  // Starts call() as the new load; with Keep::nothing the last data goes at once.
  void load(std::function<QCoro::Task<T>()> call, Keep keep) {
    if (keep == Keep::nothing) data_.reset();
    const quint64 n = begin();
    run(QPointer<AsyncData>(this), n, std::move(call));
  }

 private:
  // Detached: the object may go while the call runs; its result is then dropped.
  static QCoro::Task<void> run(QPointer<AsyncData> self, quint64 n, std::function<QCoro::Task<T>()> call) {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      auto task = call();
      T got = co_await task;
      value.emplace(std::move(got));
    } catch (...) {
      error = std::current_exception();
    }
    if (!self || !self->isCurrent(n)) co_return;
    if (error) {
      self->fail(error);
    } else {
      self->data_ = std::move(value);
      self->succeed();
    }
  }

  std::optional<T> data_;
};

}  // namespace kivo::ui
