# Installation: the manual page with the project's version on its title line,
# and the version alone in a file, for scripts/install.sh, debian/rules and the
# tests. The version is set once, in project() of CMakeLists.txt.

set(NW_MAN_SOURCE ${CMAKE_SOURCE_DIR}/doc/nudgewire.1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NW_MAN_SOURCE})
file(READ ${NW_MAN_SOURCE} nw_man)
# .TH NUDGEWIRE 1 "date" "nudgewire" ...  ->  .TH NUDGEWIRE 1 "date" "nudgewire 1.2.3" ...
string(REGEX REPLACE "^(\\.TH NUDGEWIRE 1 \"[^\"\n]*\") \"nudgewire\""
       "\\1 \"nudgewire ${PROJECT_VERSION}\"" nw_man_versioned "${nw_man}")
if(nw_man_versioned STREQUAL nw_man)
  message(FATAL_ERROR "doc/nudgewire.1 must begin with: .TH NUDGEWIRE 1 \"<date>\" \"nudgewire\" ...")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/nudgewire.1 "${nw_man_versioned}")
file(WRITE ${CMAKE_BINARY_DIR}/version "${PROJECT_VERSION}\n")
