// The bridge's decoders: the arguments of every function id, the answers, the events and
// the key callbacks' invocations and answers. Any bytes must decode to a value or a
// reason; what decodes must write back to exactly the same bytes (the reader takes only
// the canonical form the writer makes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <tuple>
#include <vector>

#include "kivo-ffi/api/wire/table.hpp"

namespace {

using namespace kivo;
using namespace kivo::ffi::wire;

void same(std::span<const std::uint8_t> in, const Bytes& out) {
  if (out.size() != in.size() || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
}

template <class T>
void value(std::span<const std::uint8_t> in) {
  auto v = decode<T>(in);
  if (v) same(in, encode(*v));
}

template <class... A>
void tuple(std::span<const std::uint8_t> in, std::type_identity<std::tuple<A...>>) {
  auto v = decode_args<A...>(in);
  if (!v) return;
  Bytes out;
  Writer w(out);
  w.array(sizeof...(A));
  std::apply([&](const auto&... a) { (put(w, a), ...); }, *v);
  same(in, out);
}

template <class R>
void answer(std::span<const std::uint8_t> in) {
  auto v = decode_answer<R>(in);
  if (!v) return;
  same(in, *v ? encode_ok(**v) : encode_error(v->error()));
}

template <class A>
void invocation(std::span<const std::uint8_t> in) {
  Reader r(in);
  auto n = r.array();
  if (!n || *n != 2) return;
  auto id = r.unsigned_int(UINT64_MAX);
  if (!id) return;
  auto arg = get<A>(r);
  if (!arg) return;
  r.leave();
  if (!r.finish()) return;
  same(in, encode_invocation(*id, *arg));
}

struct Args {
  std::span<const std::uint8_t> in;
  template <int Id>
  void operator()() const {
    tuple(in, std::type_identity<typename Fn<Id>::Args>{});
    answer<typename Fn<Id>::Result>(in);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int pick = data[0];
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (pick >= kFirstId && pick <= kLastId) {
    (void)with_fn(pick, Args{in});
    return 0;
  }
  switch (pick % 8) {
    case 0: value<app::AppEvent>(in); break;
    case 1: value<app::AppSnapshot>(in); break;
    case 2: value<app::DeviceKeyAnswer>(in); break;
    case 3: value<app::SignAnswer>(in); break;
    case 4: value<app::SecretAnswer>(in); break;
    case 5: invocation<app::SignRequest>(in); break;
    case 6: invocation<SecretBytes>(in); break;
    default: value<app::TransferDetails>(in); break;
  }
  return 0;
}
