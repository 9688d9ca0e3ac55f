# Writes a C++ source that holds files as constant bytes, one array per file, and a table
# of them in the order given: cmake -DOUT=<source> -DDIR=<folder> -DFILES=<a;b;...>
# -DNAMESPACE=<ns> -DTABLE=<name> -DHEADER=<include> -P KivoEmbed.cmake
# The table is a std::array of std::span<const std::uint8_t>; an empty file is an empty
# span.
list(LENGTH FILES count)
set(text "// Generated from ${DIR} by KivoEmbed.cmake; edit the files there.\n")
string(APPEND text "#include \"${HEADER}\"\n\n#include <array>\n#include <cstdint>\n#include <span>\n\n")
string(APPEND text "namespace ${NAMESPACE} {\n\nnamespace {\n\n")
set(entries "")
set(i 0)
foreach(name ${FILES})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(size EQUAL 0)
    string(APPEND text "// ${name}: empty\nconstexpr std::uint8_t kFile${i}[1] = {0};\n\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Sixteen bytes a line.
    string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
    string(APPEND text "// ${name}: ${size} bytes\nconstexpr std::uint8_t kFile${i}[${size}] = {\n  ${bytes}\n};\n\n")
  endif()
  string(APPEND entries "    std::span<const std::uint8_t>(kFile${i}, ${size}),\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND text "}  // namespace\n\n")
string(APPEND text "extern const std::array<std::span<const std::uint8_t>, ${count}> ${TABLE};\n")
string(APPEND text "const std::array<std::span<const std::uint8_t>, ${count}> ${TABLE} = {\n${entries}};\n\n")
string(APPEND text "}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
