#include "kivo-core/files/landing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kivo-core/files/file.hpp"
#include "kivo-core/names/names.hpp"
#include "kivo-core/util/private_file.hpp"

namespace kivo::files {

IoResult<void> make_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::os(ec.value()));
  return {};
}

IoResult<void> landing_ready(const std::filesystem::path& dir) {
  if (auto made = make_folder(dir); !made) return made;
  auto sp = system_path(dir);
  if (!sp) return std::unexpected(sp.error());
  const int fd = ::open(*sp, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    // A file system without unnamed files: the landing itself will tell.
    if (err == EOPNOTSUPP || err == EISDIR) return {};
    return std::unexpected(IoError::os(err));
  }
  ::close(fd);
  return {};
}

IoResult<std::vector<std::string>> reserve_parts(const std::filesystem::path& dir, std::span<const Arrival> arrivals,
                                                 const CreatePart& create) {
  names::TakenNames taken;  // found occupied by a part file in an earlier attempt
  std::vector<std::string> chosen_names;
  for (int attempt = 1;; ++attempt) {
    names::TakenNames chosen = taken;
    chosen_names.clear();
    for (const auto& a : arrivals) {
      auto name = names::unique_name(dir, names::sanitize(a.name), chosen);
      chosen.insert(names::lowercase(name));
      chosen_names.push_back(std::move(name));
    }

    bool collided = false;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      auto made = create(dir, chosen_names[i], arrivals[i].size);
      if (made) continue;
      remove_parts(dir, std::span(chosen_names).first(i));
      if (made.error().kind != IoKind::AlreadyExists) return std::unexpected(made.error());
      taken.insert(names::lowercase(chosen_names[i]));
      collided = true;
      break;
    }
    if (!collided) break;
    if (attempt == kReserveAttempts) return std::unexpected(IoError::make(IoKind::AlreadyExists, std::string(kNoFreeName)));
  }
  if (auto synced = sync_dir(dir); !synced) {
    remove_parts(dir, chosen_names);
    return std::unexpected(synced.error());
  }
  return chosen_names;
}

IoResult<std::vector<std::uint64_t>> check_landed(const std::filesystem::path& dir, std::string_view name,
                                                  const LeafLayout& layout, const ManifestRead* manifest,
                                                  const Hash& root, bool flush, const ParallelHash* parallel) {
  auto bad = check_part(part_path(dir, name), layout, manifest, root, parallel);
  if (!bad) return bad;
  if (bad->empty() && flush) {
    if (auto s = sync_part(dir, name); !s) return std::unexpected(s.error());
  }
  return bad;
}

std::vector<std::string> final_names(const std::filesystem::path& dir, std::span<const std::string> reserved) {
  names::TakenNames chosen;
  std::vector<std::string> out;
  out.reserve(reserved.size());
  for (const auto& name : reserved) {
    auto n = names::final_candidate(dir, name, chosen);
    chosen.insert(names::lowercase(n));
    out.push_back(std::move(n));
  }
  return out;
}

Moves move_landed(const std::filesystem::path& dir, std::span<const std::string> reserved,
                  std::span<const std::string> finals) {
  Moves m;
  const std::size_t n = std::min(reserved.size(), finals.size());
  for (std::size_t k = 0; k < n; ++k) {
    auto r = move_part(dir, reserved[k], finals[k]);
    if (!r) {
      m.error = r.error();
      return m;
    }
    m.moved.push_back(*r);
  }
  if (auto r = sync_dir(dir); !r) m.error = r.error();
  return m;
}

IoResult<std::string> move_to_free_name(const std::filesystem::path& dir, std::string_view part, std::string_view name,
                                        names::TakenNames taken, const MovePart& move) {
  for (std::uint32_t refused = 0; refused < kNameRefusals; ++refused) {
    std::string chosen = names::unique_name(dir, name, taken);
    auto moved = move(dir, part, chosen);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return chosen;
    taken.insert(names::lowercase(chosen));
  }
  return std::unexpected(IoError::make(IoKind::AlreadyExists, std::string(kNoFreeName)));
}

void remove_parts(const std::filesystem::path& dir, std::span<const std::string> reserved) {
  for (const auto& n : reserved) {
    std::error_code ec;
    std::filesystem::remove(part_path(dir, n), ec);
  }
  (void)sync_dir(dir);
}

}  // namespace kivo::files
