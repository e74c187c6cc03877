# Script mode: writes OUTPUT, a C++ source holding the bytes, SHA-256 and modification time
# of each of FILES (relative to SOURCE_DIR), in the order given.
set(body "")
set(table "")
set(index 0)
foreach(name ${FILES})
  set(path ${SOURCE_DIR}/${name})
  file(READ ${path} hex HEX)
  file(SIZE ${path} size)
  file(SHA256 ${path} digest)
  file(TIMESTAMP ${path} mtime "%s" UTC)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the byte list into lines so compilers and editors stay comfortable.
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")
  if(size EQUAL 0)
    set(bytes "0x00,")   # arrays may not be empty; the size below stays 0
  endif()
  string(APPEND body "alignas(8) const std::uint8_t data_${index}[] = {\n${bytes}\n};\n")
  string(APPEND table "    {\"${name}\", {data_${index}, ${size}}, {${digest_bytes}}, ${mtime}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE ${OUTPUT}.tmp
"// Generated at build time from the files of mw-web/; do not edit.
#include \"mw_web/assets.hpp\"

#include <cstdint>

namespace mw_web {
namespace {
${body}
const Asset table[] = {
${table}};
}  // namespace

std::span<const Asset> Assets::all() { return table; }

}  // namespace mw_web
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
