#include "kivo-core/link/account_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>

#include "kivo-core/util/posix_file.hpp"
#include "kivo-core/util/read_file.hpp"

namespace kivo::link {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view account_word(api::AccountStatus status) {
  switch (status) {
    case api::AccountStatus::Pending: return "pending";
    case api::AccountStatus::Approved: return "approved";
    case api::AccountStatus::Rejected: return "rejected";
    case api::AccountStatus::Disabled: return "disabled";
    case api::AccountStatus::Unknown: return "unknown";
  }
  return "unknown";
}

std::optional<api::AccountStatus> read_account_file(const std::filesystem::path& link_dir) {
  auto bytes = read_file_if_present(link_dir / kAccountFileName);
  if (!bytes || !*bytes) return std::nullopt;
  const std::string_view word = trimmed(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  for (auto s : {api::AccountStatus::Pending, api::AccountStatus::Approved, api::AccountStatus::Rejected,
                 api::AccountStatus::Disabled}) {
    if (word == account_word(s)) return s;
  }
  return std::nullopt;
}

IoResult<void> write_account_file(const std::filesystem::path& link_dir, std::optional<api::AccountStatus> status) {
  const auto path = link_dir / kAccountFileName;
  if (!status) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(IoError::os(errno));
    return {};
  }
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (raw < 0) return std::unexpected(IoError::os(errno));
  posix::Fd fd(raw);
  const std::string_view word = account_word(*status);
  if (auto w = posix::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(word.data()), word.size())); !w) {
    return w;
  }
  return fd.close();
}

}  // namespace kivo::link
