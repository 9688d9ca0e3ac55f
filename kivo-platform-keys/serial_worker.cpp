/*
 * Jobs are queued calls to an object that lives on the worker thread, so that thread's event loop
 * takes them in turn. Each answer goes back as a second queued call, this time to the context
 * object, whose own event loop runs the reply.
 */
#include "kivo-platform-keys/serial_worker.hpp"

#include <utility>

namespace kivo::platform_keys {

SerialWorker::SerialWorker(const QString& name) : runner_(new QObject) {
  thread_.setObjectName(name);
  runner_->moveToThread(&thread_);
  thread_.start();
}

SerialWorker::~SerialWorker() {
  // The runner is deleted only after its thread has ended, so nothing can still be running on it.
  thread_.quit();
  thread_.wait();
  delete runner_;
}

void SerialWorker::work(std::function<QVariantMap()> body, QObject* context, std::function<void(QVariantMap)> reply) {
  // Queued calls to one receiver run in posting order on its thread: one job at a time.
  QMetaObject::invokeMethod(
      runner_,
      [body = std::move(body), target = QPointer<QObject>(context), reply = std::move(reply)]() mutable {
        QVariantMap answer = body();
        if (!target) return;
        QMetaObject::invokeMethod(
            target.data(), [reply = std::move(reply), answer = std::move(answer)] { reply(answer); },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

bool SerialWorker::onWorkerThread() const { return QThread::currentThread() == &thread_; }

}  // namespace kivo::platform_keys
