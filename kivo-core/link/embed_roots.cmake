# Writes OUT, a C++ source holding every certificate of the PEM bundle BUNDLE.
# Run as: cmake -DBUNDLE=<pem bundle> -DOUT=<cpp> -P embed_roots.cmake
file(READ "${BUNDLE}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no certificates in ${BUNDLE}")
endif()
set(body "")
foreach(cert IN LISTS certs)
  string(APPEND body "    R\"pem(${cert})pem\",\n")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${BUNDLE} by embed_roots.cmake; not to be edited.\n"
"#include \"kivo-core/link/embedded_roots.hpp\"\n\n"
"#include <array>\n\n"
"namespace kivo::link {\n\n"
"namespace {\n"
"constexpr std::array<std::string_view, ${count}> kRoots{\n${body}};\n"
"}  // namespace\n\n"
"std::span<const std::string_view> embedded_roots_pem() { return kRoots; }\n\n"
"}  // namespace kivo::link\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
