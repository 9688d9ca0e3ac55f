#pragma once
// The real owner prompt: a small window of its own (shown even while the app's window is
// hidden; over the app's window, centred on it, while that is shown) with the prompt's
// title and reason, a password field and a button named by the request's action, checked
// by a password check (pamCheck under the service "kivo" for the user this process runs
// as) on a thread of its own. The window grows to fit its texts.
//
// Cancel (or closing the window) answers cancelled. A right password answers unlocked. A
// wrong one lets the user try again, up to three tries; the third wrong one answers failed
// "PAM error <code>". Any other result ends the prompt with pamAnswer of its code (no
// usable password: unavailable).

#include <QByteArray>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "kivo-platform-keys/authenticator.hpp"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QThread;

namespace kivo::platform_keys {

// A PAM result code for a user's password. Runs off the UI thread.
using PasswordCheck = std::function<int(const QString& user, const QByteArray& password)>;

class PasswordDialog : public QDialog {
  Q_OBJECT

 public:
  PasswordDialog(const PromptRequest& request, const QString& user, QWidget* parent = nullptr);

  QLineEdit* field() const { return field_; }
  // The button that sends the password.
  QPushButton* accept() const { return accept_; }
  // Waiting for a check: nothing can be typed or pressed meanwhile.
  void setChecking(bool checking);
  // After a wrong password: the note and an empty field.
  void showRetry();

 Q_SIGNALS:
  void submitted(QByteArray password);

 private:
  QLabel* note_;
  QLineEdit* field_;
  QDialogButtonBox* buttons_;
  QPushButton* accept_;
};

class PasswordAuthenticator final : public QObject, public Authenticator {
  Q_OBJECT

 public:
  // Without a check: pamCheck under "kivo"; without a user: the process's.
  explicit PasswordAuthenticator(PasswordCheck check = {}, std::optional<QString> user = std::nullopt,
                                 QObject* parent = nullptr);
  // Waits for a check still running.
  ~PasswordAuthenticator() override;

  // unavailable "unlock is not available" without a user name.
  std::optional<QVariantMap> unavailable() override;
  void prompt(const PromptRequest& request, PromptDone done) override;
  bool biometrics() const override { return false; }

  // The prompt on screen, or null.
  PasswordDialog* dialog() const { return dialog_; }
  // The app's window, which prompts open over while it is shown.
  void setWindow(QWidget* window) { window_ = window; }

  static constexpr int kTries = 3;

 private:
  void check(QByteArray password);
  void checked(int code);
  void finish(QVariantMap answer, std::shared_ptr<AuthContext> context);

  PasswordCheck check_;
  QString user_;
  QPointer<PasswordDialog> dialog_;
  QPointer<QWidget> window_;
  PromptDone done_;
  int wrong_ = 0;
  QThread* checking_ = nullptr;
};

}  // namespace kivo::platform_keys
