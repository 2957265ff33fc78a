# The language files of share/Lang are also built into the station, so a new
# station folder gets them and a damaged file can fall back to the shipped
# English texts. Generated at configure time; editing a file re-runs it.
file(GLOB _kvx_lang_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/share/Lang/*.lng)
list(SORT _kvx_lang_files)
set(_kvx_lang_arrays "")
set(_kvx_lang_table "")
set(_kvx_lang_index 0)
foreach(_f IN LISTS _kvx_lang_files)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_f})
  get_filename_component(_name ${_f} NAME)
  file(READ ${_f} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n    " _bytes "${_bytes}")
  string(APPEND _kvx_lang_arrays
    "const unsigned char kFile${_kvx_lang_index}[] = {\n    ${_bytes}0};\n")
  string(APPEND _kvx_lang_table
    "    {\"${_name}\", {reinterpret_cast<const char*>(kFile${_kvx_lang_index}), ${_size}}},\n")
  math(EXPR _kvx_lang_index "${_kvx_lang_index} + 1")
endforeach()
set(KVX_SHIPPED_LANGUAGES_SOURCE ${CMAKE_BINARY_DIR}/generated/shipped_language_data.cpp)
file(CONFIGURE OUTPUT ${KVX_SHIPPED_LANGUAGES_SOURCE} CONTENT
"// Generated from share/Lang/*.lng by cmake/ShippedLanguages.cmake; do not edit.
#include \"config/shipped_languages.h\"

namespace kvx {
namespace {
${_kvx_lang_arrays}}  // namespace

const std::vector<ShippedLanguageFile>& ShippedLanguageFiles() {
  static const std::vector<ShippedLanguageFile> files = {
${_kvx_lang_table}  };
  return files;
}

}  // namespace kvx
" @ONLY)
