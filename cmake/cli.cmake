# Command line: the printable-character table of the quoted form, generated at
# build time from the Unicode character database.

set(NW_UNICODE_DATA "/usr/share/unicode/UnicodeData.txt" CACHE FILEPATH
    "UnicodeData.txt from which the printable-character table is generated")
if(NOT EXISTS "${NW_UNICODE_DATA}")
  message(FATAL_ERROR "UnicodeData.txt not found at ${NW_UNICODE_DATA} "
                      "(install the unicode-data package or set NW_UNICODE_DATA)")
endif()

add_executable(cli_unicode_gen ${CMAKE_SOURCE_DIR}/tools/cli_unicode_gen.cpp)

set(NW_CLI_PRINTABLE_TABLE ${CMAKE_BINARY_DIR}/generated/cli/printable_table.cpp)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/cli)
add_custom_command(
  OUTPUT ${NW_CLI_PRINTABLE_TABLE}
  COMMAND cli_unicode_gen ${NW_UNICODE_DATA} ${NW_CLI_PRINTABLE_TABLE}
  DEPENDS cli_unicode_gen ${NW_UNICODE_DATA}
  COMMENT "Generating the printable-character table from ${NW_UNICODE_DATA}"
  VERBATIM)
target_sources(nw_cli PRIVATE ${NW_CLI_PRINTABLE_TABLE})
