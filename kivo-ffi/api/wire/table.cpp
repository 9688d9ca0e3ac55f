/*
 * Writes failed answers as [1, error], either appended to a buffer or in a fresh one.
 */
#include "kivo-ffi/api/wire/table.hpp"

namespace kivo::ffi::wire {

void put_error(Bytes& out, const app::KivoError& e) {
  Writer w(out);
  w.array(2);
  w.unsigned_int(1);
  put(w, e);
}

Bytes encode_error(const app::KivoError& e) {
  Bytes out;
  put_error(out, e);
  return out;
}

}  // namespace kivo::ffi::wire
