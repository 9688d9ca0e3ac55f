#include "kivo-core/engine/send/names.hpp"

#include "kivo-proto/utf8.hpp"

namespace kivo::engine::send {

namespace {

// The final component as text, invalid UTF-8 replaced by U+FFFD; empty when the path
// ends in ".." or is a root.
std::string final_text(const std::filesystem::path& path) {
  const auto name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = next_utf8(name, i);
    if (c.valid) {
      out.append(name, i, c.size);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.size;
  }
  return out;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_bytes(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_utf8(text, i);
    if (i + c.size > limit) break;
    i += c.size;
    end = i;
  }
  text.resize(end);
  return text;
}

// What follows the last "."; none without one.
std::optional<std::string_view> extension(std::string_view text) {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return text.substr(dot + 1);
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_utf8(text, i);
    if (c.valid && (c.value < 0x20 || (c.value >= 0x7f && c.value <= 0x9f))) return true;
    i += c.size;
  }
  return false;
}

}  // namespace

std::string offered_name(const std::filesystem::path& path) {
  // A path ending in a separator names its last directory, as a plain component would.
  auto p = path;
  if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  auto text = final_text(p);
  if (text.empty()) return "file";
  return cut_bytes(std::move(text), kMaxNameBytes);
}

std::expected<std::string, FileNameError> checked_offered_name(const std::filesystem::path& path,
                                                               std::string_view given) {
  using K = FileNameError::Kind;
  const auto name = trim_white_space(given);
  if (name.empty()) return std::unexpected(FileNameError{K::Empty});
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return std::unexpected(FileNameError{K::Separator});
  }
  if (has_control(name)) return std::unexpected(FileNameError{K::Control});
  if (name == "." || name == "..") return std::unexpected(FileNameError{K::DotName});
  if (name.size() > kMaxNameBytes) return std::unexpected(FileNameError::too_long(kMaxNameBytes));
  const auto source = final_text(path);
  if (extension(name) != extension(source)) return std::unexpected(FileNameError{K::ExtensionChanged});
  return std::string(name);
}

std::expected<std::string, FileNameError> offered_name_for(const std::filesystem::path& path,
                                                           const std::optional<std::string>& given) {
  if (given) return checked_offered_name(path, *given);
  return offered_name(path);
}

}  // namespace kivo::engine::send
