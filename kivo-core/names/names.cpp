#include "kivo-core/names/names.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>


namespace kivo::names {

namespace {

// Bidirectional embeddings, overrides, isolates and marks: dropped, so a name cannot
// display differently from what it is.
bool is_bidi_control(UChar32 c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f ||
         c == 0x061c;
}

bool is_replaced(UChar32 c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

void append(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// The code point that ends at `end` (a character boundary of valid UTF-8) and where it starts.
std::pair<UChar32, std::size_t> last_char(std::string_view s, std::size_t end) {
  std::int32_t i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(s.data(), 0, i, c);
  return {c, static_cast<std::size_t>(i)};
}

template <class Pred>
void trim_end(std::string& s, Pred drop) {
  while (!s.empty()) {
    auto [c, start] = last_char(s, s.size());
    if (!drop(c)) break;
    s.resize(start);
  }
}

template <class Pred>
void trim_start(std::string& s, Pred drop) {
  std::size_t at = 0;
  while (at < s.size()) {
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c = 0;
    U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
    if (!drop(c)) break;
    at = static_cast<std::size_t>(i);
  }
  s.erase(0, at);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 22> kReserved = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool is_reserved_device(std::string_view name) {
  std::string base(name.substr(0, std::min(name.find('.'), name.size())));
  trim_end(base, is_space);
  const std::string low = ascii_lower(base);
  return std::find(kReserved.begin(), kReserved.end(), low) != kReserved.end();
}

// Whether anything at all lies under the name: the entry itself is looked at, not what a
// symbolic link points to, so a dangling link, a directory or a FIFO takes the name as a
// file does (a no-replace move would be refused there). A path that cannot be tested
// counts as absent.
bool path_exists(const std::filesystem::path& p) {
  if (p.native().find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_free(const std::filesystem::path& folder, const std::string& candidate, const TakenNames& taken) {
  if (taken.contains(lowercase(candidate))) return false;
  if (path_exists(folder / candidate)) return false;
  return !path_exists(folder / part_name(candidate));
}

}  // namespace

std::string part_name(std::string_view name) {
  std::string out(name);
  out += kPartSuffix;
  return out;
}

std::string lowercase(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string sanitize(std::string_view name) {
  // Drop or replace the characters that are unsafe in a file name; bytes that are not
  // UTF-8 become U+FFFD.
  std::string s;
  s.reserve(name.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xfffd;
    if (is_bidi_control(c)) continue;
    append(s, is_replaced(c) ? UChar32{'_'} : c);
  }

  // No white space or full stops at either end.
  auto space_or_dot = [](UChar32 c) { return c == '.' || is_space(c); };
  trim_start(s, space_or_dot);
  trim_end(s, space_or_dot);

  // At most 200 bytes, keeping a short extension and whole characters.
  if (s.size() > kMaxNameBytes) {
    std::string ext;
    const std::size_t dot = s.rfind('.');
    if (dot != std::string::npos && dot != 0 && s.size() - dot <= kMaxKeptExtension) ext = s.substr(dot);
    std::string stem = s.substr(0, s.size() - ext.size());
    std::size_t cut = std::min(kMaxNameBytes - ext.size(), stem.size());
    while (cut > 0 && cut < stem.size() && (static_cast<std::uint8_t>(stem[cut]) & 0xc0) == 0x80) --cut;
    stem.resize(cut);
    trim_end(stem, is_space);
    s = stem + ext;
  }

  if (s.empty()) s = kFallbackName;
  if (is_reserved_device(s)) s.insert(0, "_");
  if (ascii_lower(s).ends_with(kPartSuffix)) s += '_';
  return s;
}

std::string unique_name(const std::filesystem::path& folder, std::string_view name, const TakenNames& taken) {
  std::string base(name);
  if (is_free(folder, base, taken)) return base;

  // The extension starts at the last full stop, unless that is the name's first character.
  const std::size_t dot = base.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? base.substr(0, dot) : base;
  const std::string ext = has_ext ? base.substr(dot) : std::string();
  std::string candidate;
  for (std::uint32_t i = 1;; ++i) {
    candidate = stem + " (" + std::to_string(i) + ")" + ext;
    if (is_free(folder, candidate, taken) || i == UINT32_MAX) return candidate;
  }
}

std::string final_candidate(const std::filesystem::path& folder, std::string_view name, const TakenNames& taken) {
  std::string base(name);
  const std::string low = lowercase(base);
  if (!taken.contains(low) && !path_exists(folder / base)) return base;
  TakenNames more = taken;
  more.insert(low);
  return unique_name(folder, base, more);
}

}  // namespace kivo::names
