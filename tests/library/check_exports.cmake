# Compares the dynamic symbols a built library defines with the functions the public header
# declares. Run as: cmake -DHEADER=<talvo.h> [-DEX_HEADER=<talvo_ex.h>] -DLIBRARY=<libtalvo.so>
# -DNM=<nm> -P check_exports.cmake. Without EX_HEADER (a build with TALVO_EXTENSIONS=OFF) the
# library must export the 38 calls of talvo.h and not one extension.
file(READ "${HEADER}" header)
if(EX_HEADER)
  file(READ "${EX_HEADER}" ex_header)
  string(APPEND header "${ex_header}")
endif()
string(REGEX MATCHALL "TALVO_API[^(;]*[ *](TALVO_[A-Za-z0-9_]+)\\(" decls "${header}")
set(declared "")
foreach(d IN LISTS decls)
  string(REGEX REPLACE ".*[ *](TALVO_[A-Za-z0-9_]+)\\($" "\\1" name "${d}")
  list(APPEND declared "${name}")
endforeach()
list(SORT declared)

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(exported "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; code and data symbols alike count as exports
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT exported)

list(LENGTH declared nd)
list(LENGTH exported ne)
if(NOT declared STREQUAL exported)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared})
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "exports differ from the header (${ne} exported, ${nd} declared)\n"
                      "  exported but not declared: ${extra}\n  declared but not exported: ${missing}")
endif()
message(STATUS "${ne} exports, exactly the header's functions")
