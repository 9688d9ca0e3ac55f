/*
 * Fires calls at the UI as detached coroutines: the returned task is dropped, the call runs on,
 * and an exception ends as a logged warning instead of reaching the caller.
 */
#include "app/linux/channel_calls.hpp"

#include <QDebug>

#include <exception>

namespace kivo::shell {

namespace {
// The method and argument are copied into the coroutine's frame, but channel is a reference and
// must outlive the call.
QCoro::Task<void> send(ui::MethodChannel& channel, QString method, QVariant argument) {
  try {
    co_await channel.invokeMethod(method, std::move(argument));
  } catch (const std::exception& e) {
    qWarning().noquote() << "Kivo: the UI's" << method << "failed:" << e.what();
  } catch (...) {
    qWarning().noquote() << "Kivo: the UI's" << method << "failed";
  }
}
}  // namespace

void sendToUi(ui::MethodChannel& channel, QString method, QVariant argument) {
  send(channel, std::move(method), std::move(argument));
}

}  // namespace kivo::shell
