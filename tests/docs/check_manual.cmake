# cmake -DHEADER=busxchg.h -DMANUAL=busxchg.3.in -DLIBRARY=libbusxchg.so
#       [-DREADELF=readelf] [-DDROP=NAME] -P check_manual.cmake
#
# Fails, naming each, for an exported function or global that no synopsis
# or implementers' part of the manual source lists (".Fn NAME" or
# ".Vt extern TYPE NAME ;"), and for such an entry that neither the header declares nor the library
# exports.  The library's names come from its dynamic symbol table (defined
# functions and objects), the header's from its BUSXCHG_API declarations.
# DROP leaves one name's entry out, to show that the check sees it missing.

cmake_minimum_required(VERSION 3.25)

foreach(var HEADER MANUAL LIBRARY)
  if(NOT EXISTS "${${var}}")
    message(FATAL_ERROR "check_manual: ${var} '${${var}}' does not exist")
  endif()
endforeach()

# The header: every BUSXCHG_API declaration, function or extern object.
file(STRINGS "${HEADER}" api_lines REGEX "^BUSXCHG_API ")
set(header_names)
foreach(line IN LISTS api_lines)
  if(line MATCHES "^BUSXCHG_API [^(;]*[ *]([A-Za-z_][A-Za-z0-9_]*)\\(")
    list(APPEND header_names ${CMAKE_MATCH_1})
  elseif(line MATCHES "^BUSXCHG_API extern [^;]*[ *]([A-Za-z_][A-Za-z0-9_]*) *;")
    list(APPEND header_names ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "check_manual: cannot read the name in the header line: ${line}")
  endif()
endforeach()
list(LENGTH header_names n)
if(n EQUAL 0)
  message(FATAL_ERROR "check_manual: no BUSXCHG_API declaration in ${HEADER}")
endif()

# The library: defined functions and objects of its dynamic symbol table,
# without the names the toolchain adds (_init, _fini, __bss_start, ...).
set(library_names)
if(READELF)
  execute_process(COMMAND ${READELF} --dyn-syms -W "${LIBRARY}"
                  OUTPUT_VARIABLE syms RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "check_manual: ${READELF} --dyn-syms ${LIBRARY} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" syms "${syms}")
  foreach(line IN LISTS syms)
    # Num: Value Size Type Bind Vis Ndx Name
    if(line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +(0x)?[0-9a-fA-F]+ +(FUNC|OBJECT) +(GLOBAL|WEAK) +DEFAULT +([A-Z0-9]+) +([^ @]+)")
      set(ndx ${CMAKE_MATCH_4})
      set(name ${CMAKE_MATCH_5})
      if(NOT ndx STREQUAL "UND" AND NOT name MATCHES "^(__|_[A-Z]|_init$|_fini$|_edata$|_end$)")
        list(APPEND library_names ${name})
      endif()
    endif()
  endforeach()
  list(LENGTH library_names n)
  if(n EQUAL 0)
    message(FATAL_ERROR "check_manual: no exported function in the dynamic symbol table of ${LIBRARY}")
  endif()
else()
  message(STATUS "check_manual: no readelf; checking the header's declarations alone")
endif()

# The manual: the entries of every synopsis and implementers' part.
file(STRINGS "${MANUAL}" man_lines)
set(manual_names)
set(in_synopsis OFF)
foreach(line IN LISTS man_lines)
  if(line MATCHES "^\\.\\\\\" @(synopsis|implementers)$")
    set(in_synopsis ON)
  elseif(line MATCHES "^\\.\\\\\" @")
    set(in_synopsis OFF)
  elseif(in_synopsis)
    if(line MATCHES "^\\.Fn ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND manual_names ${CMAKE_MATCH_1})
    elseif(line MATCHES "^\\.Vt \"?extern [^;]*[ *]([A-Za-z_][A-Za-z0-9_]*) *\"? *;")
      list(APPEND manual_names ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()

if(DROP)
  list(REMOVE_ITEM manual_names ${DROP})
endif()

set(faults)
set(exported ${header_names} ${library_names})
list(REMOVE_DUPLICATES exported)
list(SORT exported)
foreach(name IN LISTS exported)
  if(NOT name IN_LIST manual_names)
    set(where)
    if(name IN_LIST header_names)
      list(APPEND where "declared in the header")
    endif()
    if(name IN_LIST library_names)
      list(APPEND where "exported by the library")
    endif()
    string(REPLACE ";" ", " where "${where}")
    list(APPEND faults "${name} (${where}) has no entry in a synopsis of ${MANUAL}")
  endif()
endforeach()
foreach(name IN LISTS manual_names)
  if(NOT name IN_LIST exported)
    list(APPEND faults "${name} has an entry in ${MANUAL} but is neither declared in the header nor exported")
  endif()
endforeach()
if(faults)
  string(REPLACE ";" "\n  " faults "${faults}")
  message(FATAL_ERROR "check_manual:\n  ${faults}")
endif()
list(LENGTH exported n)
message(STATUS "check_manual: all ${n} exported names have their manual entry")
