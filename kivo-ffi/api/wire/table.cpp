#include "kivo-ffi/api/wire/table.hpp"

namespace kivo::ffi::wire {

Bytes encode_error(const app::KivoError& e) {
  Bytes out;
  Writer w(out);
  w.array(2);
  w.unsigned_int(1);
  put(w, e);
  return out;
}

}  // namespace kivo::ffi::wire
