/*
 * Shows the password window and drives its tries. The dialog emits submitted, check() runs the
 * password check on a new thread, and checked(), back on the authenticator's thread, either
 * reopens the field for another try or calls finish(). finish() is also where a cancel ends; it
 * closes the window and queues the caller's done. done_ is set while a prompt awaits its answer,
 * and checking_ while a check's thread has not been collected.
 */
#include "kivo-platform-keys/password_prompt.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <utility>

#include "kivo-platform-keys/answers.hpp"
#include "kivo-platform-keys/pam_check.hpp"

namespace kivo::platform_keys {

namespace {
constexpr int kPamAuthErr = 7;  // PAM_AUTH_ERR: the password is not the user's
}  // namespace

// What a right password leaves behind.
class PasswordContext final : public AuthContext {};

PasswordDialog::PasswordDialog(const PromptRequest& request, const QString& user, QWidget* parent)
    : QDialog(parent), note_(new QLabel(this)), field_(new QLineEdit(this)), buttons_(new QDialogButtonBox(this)) {
  setObjectName(QStringLiteral("kivoPasswordPrompt"));
  setWindowTitle(request.title.isEmpty() ? QStringLiteral("Kivo") : request.title);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_DeleteOnClose);

  auto* title = new QLabel(request.title, this);
  // Plain text shows markup in the caller's title or reason as typed instead of rendering it.
  title->setTextFormat(Qt::PlainText);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setVisible(!request.title.isEmpty());
  // The two-argument arg() fills both places in one pass, so a "%2" inside the user name isn't
  // replaced.
  auto* reason = new QLabel(QStringLiteral("Enter the password of %1 to %2.").arg(user, request.reason), this);
  reason->setTextFormat(Qt::PlainText);
  reason->setWordWrap(true);
  note_->setObjectName(QStringLiteral("note"));
  note_->setTextFormat(Qt::PlainText);
  note_->setWordWrap(true);
  note_->hide();
  field_->setObjectName(QStringLiteral("password"));
  field_->setEchoMode(QLineEdit::Password);
  field_->setAccessibleName(QStringLiteral("Password"));

  accept_ = buttons_->addButton(request.action.isEmpty() ? QStringLiteral("Unlock") : request.action,
                                QDialogButtonBox::AcceptRole);
  accept_->setObjectName(QStringLiteral("unlock"));
  accept_->setDefault(true);
  QPushButton* cancel = buttons_->addButton(QDialogButtonBox::Cancel);
  cancel->setObjectName(QStringLiteral("cancel"));
  connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
    // The text is taken out first and the field emptied before the signal, so the field is blank
    // while the check runs.
    QByteArray password = field_->text().toUtf8();
    field_->clear();
    Q_EMIT submitted(std::move(password));
  });
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title);
  layout->addWidget(reason);
  layout->addWidget(field_);
  layout->addWidget(note_);
  layout->addWidget(buttons_);
  setMinimumWidth(360);
  adjustSize();
}

void PasswordDialog::setChecking(bool checking) {
  field_->setEnabled(!checking);
  buttons_->setEnabled(!checking);
  // Focus comes after enabling, since a disabled field can't take it.
  if (!checking) field_->setFocus();
}

void PasswordDialog::showRetry() {
  note_->setText(QStringLiteral("That password is not right. Try again."));
  note_->show();
  field_->clear();
  // Taller by the note, at the same width: a wrapped text needs the width to know its height.
  layout()->activate();
  const int needed = hasHeightForWidth() ? heightForWidth(width()) : sizeHint().height();
  if (needed > height()) resize(width(), needed);
}

// A user passed as an empty text is kept, not replaced by the process's user, and makes
// unavailable() answer.
PasswordAuthenticator::PasswordAuthenticator(PasswordCheck check, std::optional<QString> user, QObject* parent)
    : QObject(parent), check_(std::move(check)), user_(user ? *user : currentUserName()) {
  if (!check_) {
    check_ = [](const QString& name, const QByteArray& password) { return pamCheck(kPamService, name, password); };
  }
}

PasswordAuthenticator::~PasswordAuthenticator() {
  // The thread's last step posts to this object, so it must end before the object goes. The result
  // it posted is then dropped and done isn't called.
  if (checking_) {
    checking_->wait();
    delete checking_;
  }
  // The pointer is null if the window has already been deleted, for instance along with its
  // parent.
  if (dialog_) delete dialog_.data();
}

std::optional<QVariantMap> PasswordAuthenticator::unavailable() {
  if (user_.isEmpty()) return status(QStringLiteral("unavailable"), QStringLiteral("unlock is not available"));
  return std::nullopt;
}

void PasswordAuthenticator::prompt(const PromptRequest& request, PromptDone done) {
  done_ = std::move(done);
  wrong_ = 0;
  auto* dialog = new PasswordDialog(request, user_, window_ && window_->isVisible() ? window_.data() : nullptr);
  dialog_ = dialog;
  connect(dialog, &PasswordDialog::submitted, this, &PasswordAuthenticator::check);
  connect(dialog, &QDialog::rejected, this, [this] { finish(status(QStringLiteral("cancelled")), nullptr); });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void PasswordAuthenticator::check(QByteArray password) {
  if (checking_ || !dialog_) return;
  dialog_->setChecking(true);
  // The thread works on its own copies of the user and the check. It touches no widget: the code
  // travels back as a queued call, so checked() runs on this object's thread.
  checking_ = QThread::create([this, password = std::move(password), user = user_, check = check_]() mutable {
    const int code = check(user, password);
    password.fill('\0');
    QMetaObject::invokeMethod(this, [this, code] { checked(code); }, Qt::QueuedConnection);
  });
  checking_->start();
}

void PasswordAuthenticator::checked(int code) {
  if (checking_) {
    // The result is posted from inside the thread, which may still be finishing; deleting a
    // running QThread would abort the program.
    checking_->wait();
    delete std::exchange(checking_, nullptr);
  }
  if (!done_) return;  // cancelled while checking
  // Only a wrong password counts as a try. With kTries 3, the first two give 1 < 3 and 2 < 3 and
  // ask again; the third gives 3 < 3, false, and falls through to failed "PAM error 7".
  if (code == kPamAuthErr && ++wrong_ < kTries) {
    if (dialog_) {
      dialog_->setChecking(false);
      dialog_->showRetry();
    }
    return;
  }
  if (code == 0) {
    // Success is the one result that carries a context, which the plug-in requires before it
    // accepts an unlock.
    finish(pamAnswer(code), std::make_shared<PasswordContext>());
  } else {
    finish(pamAnswer(code), nullptr);
  }
}

void PasswordAuthenticator::finish(QVariantMap answer, std::shared_ptr<AuthContext> context) {
  // Emptying done_ first means that a second call finds nothing to answer, and a check that ends
  // after a cancel is ignored.
  PromptDone done = std::exchange(done_, {});
  if (dialog_) {
    PasswordDialog* dialog = dialog_.data();
    dialog_.clear();
    // Closing a visible dialog emits rejected, which would enter finish() again as a cancel; so
    // the connections go first. close() then deletes the window through WA_DeleteOnClose.
    disconnect(dialog, nullptr, this, nullptr);
    dialog->close();
  }
  if (!done) return;
  // Later: done never runs inside prompt(), nor inside the dialog's own signal.
  QMetaObject::invokeMethod(
      this, [done = std::move(done), answer = std::move(answer), context = std::move(context)] { done(answer, context); },
      Qt::QueuedConnection);
}

}  // namespace kivo::platform_keys
