#pragma once
// The device-owner prompt behind the plug-in's unlock and sign: an interface, so that the
// plug-in's rules (one prompt at a time, the answers) are tested without a window or PAM.
// The real one is PasswordAuthenticator (password_prompt.hpp).

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kivo::platform_keys {

// What a successful prompt leaves behind for the key work that follows it (signing under
// the owner's fresh consent). Opaque here; a key store may keep what it needs in a
// subclass of its own authenticator.
class AuthContext {
 public:
  virtual ~AuthContext() = default;
  // The consent authorises one use: true the first time only, from any thread.
  bool spend() const { return !spent_.exchange(true); }

 private:
  mutable std::atomic<bool> spent_{false};
};

struct PromptRequest {
  QString title;   // the "title" argument, or empty
  QString reason;  // promptReason of the arguments
  // The text of the button that answers: the "action" argument, else "Unlock" for an
  // unlock and "Continue" for a signature.
  QString action{};
};

// done(answer, context): answer {"status": "unlocked"} with a context, or the failure
// answer (cancelled without a detail, unavailable or failed with one) without.
using PromptDone = std::function<void(QVariantMap answer, std::shared_ptr<AuthContext> context)>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The answer when no prompt can be shown on this system (unavailable or failed with a
  // detail), or none when one can.
  virtual std::optional<QVariantMap> unavailable() = 0;
  // Shows the prompt; calls done exactly once, later, on the calling thread.
  virtual void prompt(const PromptRequest& request, PromptDone done) = 0;
  // Whether the owner can authenticate biometrically.
  virtual bool biometrics() const = 0;
};

}  // namespace kivo::platform_keys
