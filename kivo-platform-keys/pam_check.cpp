/*
 * Runs one PAM transaction per password check. pamCheck keeps the user and password in a local
 * struct and gives PAM a pointer to it; pam_authenticate then calls converse, which answers the
 * module's questions from that struct. Calls share no state here.
 */
#include "kivo-platform-keys/pam_check.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kivo::platform_keys {

namespace {

struct Secrets {
  QByteArray user;
  QByteArray password;
};

// PAM releases answers with free(), hence calloc and not new; the extra zeroed byte ends the
// string.
char* copyOf(const QByteArray& bytes) {
  char* out = static_cast<char*>(std::calloc(size_t(bytes.size()) + 1, 1));
  if (out) std::memcpy(out, bytes.constData(), size_t(bytes.size()));
  return out;
}

// Hidden prompts get the password, visible ones the user name; messages get nothing. A
// module that only tells something may pass no place for answers.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0) return PAM_CONV_ERR;
  if (!responses) {
    // With no place for answers, a batch holding even one question is refused.
    for (int i = 0; i < count; ++i) {
      const int style = messages[i]->msg_style;
      if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) return PAM_CONV_ERR;
    }
    return PAM_SUCCESS;
  }
  const auto* secrets = static_cast<const Secrets*>(data);
  // Zeroed entries leave resp null for plain messages. PAM owns the array once it is handed over.
  auto* out = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        out[i].resp = copyOf(secrets->password);
        break;
      case PAM_PROMPT_ECHO_ON:
        out[i].resp = copyOf(secrets->user);
        break;
      default:
        break;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

int pamCheck(const QString& service, const QString& user, const QByteArray& password) {
  Secrets secrets{user.toUtf8(), password};
  // PAM holds only the address of secrets, so it must outlive the handle.
  const pam_conv conversation{converse, &secrets};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(service.toUtf8().constData(), secrets.user.constData(), &conversation, &handle);
  if (rc != PAM_SUCCESS) return rc;
  rc = pam_authenticate(handle, PAM_SILENT);
  // pam_end passes the last result on to the modules' cleanup; its own result is ignored, so the
  // caller gets the authentication's code.
  pam_end(handle, rc);
  return rc;
}

QString currentUserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user id is no error for getpwuid_r: it returns 0 and leaves found null. The name
  // points into buffer, so it is copied into a QString before that goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return {};
  return QString::fromLocal8Bit(found->pw_name);
}

}  // namespace kivo::platform_keys
