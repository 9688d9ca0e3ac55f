// The UI's decoders of what the library sends: the answer of every function id, the event
// stream's messages and the key callbacks' invocations. Any bytes must decode to a value
// or a reason; what decodes must write back to exactly the same bytes (the reader takes
// only the canonical form the writer makes).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/engine/wire/codec.hpp"

namespace {

using namespace kivo::ui::wire;
namespace s = kivo::schema;

void same(std::span<const std::uint8_t> in, const Bytes& out) {
  if (out.size() != in.size() || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
}

template <int Id = s::kFirstId>
void answer(int id, std::span<const std::uint8_t> in) {
  if constexpr (Id <= s::kLastId) {
    if (id != Id) return answer<Id + 1>(id, in);
    auto v = decode_answer<Id>(in);
    if (v) same(in, encode_answer(*v));
  }
}

template <std::size_t I>
void invocation(std::span<const std::uint8_t> in) {
  auto v = decode_invocation<I>(in);
  if (v) same(in, encode_invocation(*v));
}

void event(std::span<const std::uint8_t> in) {
  auto v = decode_event(in);
  if (!v) return;
  if (*v) {
    same(in, encode(**v));
  } else if (!is_stream_end(in)) {
    std::abort();
  }
}

}  // namespace

// The first byte picks: 0 an event message, 1 to 57 the answer of that id, 58 to 61 an
// invocation of key callback 0 to 3.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int pick = data[0] % 62;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (pick) {
    case 0: event(in); break;
    case 58: invocation<0>(in); break;
    case 59: invocation<1>(in); break;
    case 60: invocation<2>(in); break;
    case 61: invocation<3>(in); break;
    default: answer(pick, in); break;
  }
  return 0;
}
