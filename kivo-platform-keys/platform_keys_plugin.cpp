/*
 * Routes each method call by name to the key store or the owner prompt and returns its answer as a
 * map. Store operations go through work() to the worker, prompts through authenticate(), and
 * answers made here through later(), so none is delivered inside handle(). sign() chains these:
 * check, prompt, sign. unlock and sign share promptOpen_, which admits one prompt at a time. The
 * store and the authenticator are held by reference and must outlive the plug-in.
 */
#include "kivo-platform-keys/platform_keys_plugin.hpp"

#include <QPointer>

#include <utility>

#include "kivo-platform-keys/answers.hpp"

namespace kivo::platform_keys {

namespace {

// The messages of a sign call: a list of byte arrays only; anything else is no messages.
QList<QByteArray> messagesOf(const QVariant& v) {
  QList<QByteArray> out;
  if (v.typeId() != QMetaType::QVariantList) return out;
  for (const QVariant& m : v.toList()) {
    // One entry of another type discards the whole list, including messages already collected:
    // bytes followed by a text gives no messages.
    if (m.typeId() != QMetaType::QByteArray) return {};
    out.append(m.toByteArray());
  }
  return out;
}

// fallback: the button's text when the call names none.
PromptRequest promptOf(const QVariantMap& arguments, const QString& fallback) {
  // A value that isn't a text reads as empty, so a numeric "action" gets the fallback just like a
  // missing one.
  const auto text = [&arguments](const QString& key) {
    const QVariant v = arguments.value(key);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
  };
  const QString action = text(QStringLiteral("action"));
  return PromptRequest{text(QStringLiteral("title")), promptReason(arguments), action.isEmpty() ? fallback : action};
}

}  // namespace

PlatformKeysPlugin::PlatformKeysPlugin(KeyStore& store, Authenticator& authenticator, DeviceFacts facts,
                                       QObject* parent)
    : QObject(parent),
      store_(store),
      authenticator_(authenticator),
      facts_(std::move(facts)),
      worker_(QString(kServiceName)) {}

PlatformKeysPlugin::~PlatformKeysPlugin() = default;

void PlatformKeysPlugin::later(std::function<void()> job) {
  // With this as the context object, Qt drops jobs still queued when the plug-in is destroyed.
  QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
}

void PlatformKeysPlugin::work(std::function<QVariantMap()> body, std::function<void(QVariantMap)> reply) {
  worker_.work(std::move(body), this, std::move(reply));
}

void PlatformKeysPlugin::handle(const QString& method, const QVariant& arguments, PluginResult result) {
  // Arguments that aren't a map count as an empty one, so each method falls back to its own
  // defaults.
  const QVariantMap args = arguments.typeId() == QMetaType::QVariantMap ? arguments.toMap() : QVariantMap{};
  // Every answer goes through the event loop, also those made here.
  auto reply = [this, result](QVariantMap answer) {
    later([result, answer = std::move(answer)] { result(answer); });
  };
  // The jobs capture the store itself instead of this, so the worker thread doesn't reach into the
  // plug-in's members.
  KeyStore& store = store_;

  if (method == QLatin1String("deviceKey")) {
    const QVariant create = args.value(QStringLiteral("create"));
    // Only a real boolean true creates a key; the text "true" or the number 1 merely looks one up.
    const bool make = create.typeId() == QMetaType::Bool && create.toBool();
    work([&store, make] { return store.deviceKey(make); }, reply);
  } else if (method == QLatin1String("deleteDeviceKey")) {
    work([&store] { return store.deleteDeviceKey(); }, reply);
  } else if (method == QLatin1String("sign")) {
    sign(args, reply);
  } else if (method == QLatin1String("wrap") || method == QLatin1String("unwrap")) {
    const QVariant data = args.value(QStringLiteral("data"));
    if (data.typeId() != QMetaType::QByteArray) {
      reply(status(QStringLiteral("failed"), QStringLiteral("no data")));
      return;
    }
    const bool wrap = method == QLatin1String("wrap");
    work([&store, wrap, bytes = data.toByteArray()] { return wrap ? store.wrap(bytes) : store.unwrap(bytes); },
         reply);
  } else if (method == QLatin1String("unlock")) {
    authenticate(promptOf(args, QStringLiteral("Unlock")),
                 [reply](QVariantMap answer, std::shared_ptr<AuthContext>) { reply(answer); });
  } else if (method == QLatin1String("deviceInfo")) {
    // The facts are gathered right here on the calling thread; only the delivery is queued.
    reply(deviceInfoAnswer(facts_, authenticator_.biometrics()));
  } else {
    later([result] { result(NotImplemented{}); });
  }
}

void PlatformKeysPlugin::sign(const QVariantMap& arguments, std::function<void(QVariantMap)> reply) {
  QList<QByteArray> messages = messagesOf(arguments.value(QStringLiteral("messages")));
  // With nothing to sign, the answer is signed with an empty list, and neither the store nor the
  // owner is asked.
  if (messages.isEmpty()) {
    QVariantMap answer = status(QStringLiteral("signed"));
    answer.insert(QStringLiteral("signatures"), QVariantList{});
    reply(answer);
    return;
  }
  KeyStore& store = store_;
  const PromptRequest prompt = promptOf(arguments, QStringLiteral("Continue"));
  // Check the key, then ask the owner, then sign under that consent: worker, prompt, worker.
  work([&store] { return store.signCheck(); },
       [this, &store, prompt, messages = std::move(messages), reply](QVariantMap check) {
         // Any status but "ok" is already the final answer, so the owner isn't prompted for a
         // signature that can't be made.
         if (check.value(QStringLiteral("status")).toString() != QLatin1String("ok")) {
           reply(check);
           return;
         }
         authenticate(prompt, [this, &store, messages, reply](QVariantMap answer, std::shared_ptr<AuthContext> context) {
           // authenticate() passes a context only with "unlocked", so a null one marks every
           // failure, and answer says which.
           if (!context) {
             reply(answer);
             return;
           }
           // Capturing the shared pointer keeps the context alive until signAll has used it on the
           // worker.
           work([&store, messages, context] { return store.signAll(messages, *context); }, reply);
         });
       });
}

void PlatformKeysPlugin::authenticate(PromptRequest request, PromptDone done) {
  // The open-prompt test runs inside the queued job, not at the call. Of two unlocks sent back to
  // back, the first job sets promptOpen_ and the second, finding it set, answers failed.
  later([this, request = std::move(request), done = std::move(done)] {
    if (promptOpen_) {
      done(status(QStringLiteral("failed"), QStringLiteral("another unlock prompt is open")), nullptr);
      return;
    }
    if (auto answer = authenticator_.unavailable()) {
      done(*answer, nullptr);
      return;
    }
    promptOpen_ = true;
    // The authenticator may outlive the plug-in; the guarded pointer then turns a late answer into
    // nothing.
    authenticator_.prompt(request, [self = QPointer<PlatformKeysPlugin>(this), done](
                                       QVariantMap answer, std::shared_ptr<AuthContext> context) {
      if (!self) return;
      // Cleared before the outcome is looked at, so that every ending, also a failure, lets the
      // next prompt open.
      self->promptOpen_ = false;
      const QString outcome = answer.value(QStringLiteral("status")).toString();
      if (outcome == QLatin1String("unlocked") && context) {
        done(answer, std::move(context));
      } else if (outcome == QLatin1String("unlocked")) {
        // An unlock without a context is turned into a failure, because signing relies on having
        // one.
        done(status(QStringLiteral("failed"), QStringLiteral("unlock failed")), nullptr);
      } else if (outcome == QLatin1String("cancelled")) {
        // Rebuilt from the status alone, so a cancel carries no detail whatever the authenticator
        // added.
        done(status(outcome), nullptr);
      } else {
        done(answer, nullptr);
      }
    });
  });
}

}  // namespace kivo::platform_keys
