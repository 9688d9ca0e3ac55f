#pragma once
// A thread that runs jobs one at a time, in the order they were posted. Each job's result
// is handed to its reply on the thread of a context object (the plug-in's, the UI thread),
// always later, through that thread's event loop. The thread that posts never waits.

#include <QObject>
#include <QPointer>
#include <QThread>
#include <QVariantMap>

#include <functional>

namespace kivo::platform_keys {

class SerialWorker {
 public:
  // name labels the thread.
  explicit SerialWorker(const QString& name);
  // Lets the running job end and stops the thread; jobs not started by then are dropped.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Runs body on the worker thread and then reply(answer) on context's thread; nothing
  // when context is destroyed before the reply runs.
  void work(std::function<QVariantMap()> body, QObject* context, std::function<void(QVariantMap)> reply);

  // Whether the calling thread is the worker's.
  bool onWorkerThread() const;

 private:
  QThread thread_;
  QObject* runner_;  // lives on thread_
};

}  // namespace kivo::platform_keys
