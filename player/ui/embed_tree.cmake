# Turns the interface files into one C++ source (cmake -P).
#   ROOT   the folder holding the tree
#   OUT    the C++ file to write
#   FILES  paths relative to ROOT, separated by "|"
# Files under assets/ get the first 8 hexadecimal digits of their SHA-256 in
# their name (assets/index.js -> assets/index-1a2b3c4d.js) and every text file
# of the tree refers to them by that name, so browsers may cache them for good.
string(REPLACE "|" ";" files "${FILES}")
list(SORT files)

set(renames "")
foreach(rel IN LISTS files)
  if(rel MATCHES "^assets/(.*)\\.([^./]+)$")
    file(SHA256 "${ROOT}/${rel}" digest)
    string(SUBSTRING "${digest}" 0 8 short)
    set(new "assets/${CMAKE_MATCH_1}-${short}.${CMAKE_MATCH_2}")
    list(APPEND renames "${rel}=${new}")
  endif()
endforeach()

get_filename_component(out_dir "${OUT}" DIRECTORY)
set(scratch "${out_dir}/embed_scratch")
file(MAKE_DIRECTORY "${scratch}")

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  set(name "${rel}")
  foreach(pair IN LISTS renames)
    string(REPLACE "=" ";" rename_pair "${pair}")
    list(GET rename_pair 0 from)
    list(GET rename_pair 1 to)
    if(rel STREQUAL from)
      set(name "${to}")
    endif()
  endforeach()

  set(source "${ROOT}/${rel}")
  if(rel MATCHES "\\.(html|css|js|mjs|json|webmanifest)$")
    file(READ "${source}" text)
    foreach(pair IN LISTS renames)
      string(REPLACE "=" ";" rename_pair "${pair}")
      list(GET rename_pair 0 from)
      list(GET rename_pair 1 to)
      string(REPLACE "/${from}" "/${to}" text "${text}")
    endforeach()
    set(source "${scratch}/file${index}")
    file(WRITE "${source}" "${text}")
  endif()

  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0x00};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from player/ui by embed_tree.cmake; do not edit.
#include <array>

#include \"player/ui/ui_files.h\"

namespace quillon::player::ui {
namespace {

${arrays}
const std::array<File, ${index}> kFiles = {{
${entries}}};

}  // namespace

std::span<const File> Files() { return kFiles; }

}  // namespace quillon::player::ui
")
file(WRITE "${OUT}.tmp" "${content}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
