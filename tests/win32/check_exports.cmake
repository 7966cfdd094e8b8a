# Compares what talvo.dll exports, and what its import libraries offer, with the functions the
# header declares; and checks that the DLL imports system DLLs only.
#
#   cmake -DOBJDUMP=... -DNM=... -DDLLTOOL=... -DHEADER=talvo.h [-DEX_HEADER=talvo_ex.h]
#         -DDLL=talvo.dll
#         "-DIMPORT_LIBS=libtalvo.dll.a;talvo.lib" -P check_exports.cmake

set(failures "")
macro(fail text)
  string(APPEND failures "${text}\n")
endmacro()

# The declared names, from lines such as "TALVO_API uint32_t TALVO_ScanDevice(void);" (or a
# pointer type: "TALVO_API const char* TALVO_ExStatusText(...").
file(STRINGS ${HEADER} api_lines REGEX "^TALVO_API ")
set(declared "")
foreach(line IN LISTS api_lines)
  if(line MATCHES "^TALVO_API [^(]*[ *](TALVO_[A-Za-z0-9_]+)\\(")
    list(APPEND declared ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT declared)
list(LENGTH declared declared_count)
if(NOT declared_count EQUAL 38)
  fail("the header declares ${declared_count} functions, not 38")
endif()
# The extensions, when built, are exported beside the 38; without EX_HEADER, none may be.
if(EX_HEADER)
  file(STRINGS ${EX_HEADER} ex_lines REGEX "^TALVO_API ")
  foreach(line IN LISTS ex_lines)
    if(line MATCHES "^TALVO_API [A-Za-z0-9_ *]+[ *](TALVO_Ex[A-Za-z0-9_]+)\\(")
      list(APPEND declared ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT declared)
endif()

# Reports names in `actual` that differ from the declared ones.
function(compare what actual)
  list(SORT actual)
  set(missing ${declared})
  if(actual)
    list(REMOVE_ITEM missing ${actual})
  endif()
  set(extra ${actual})
  list(REMOVE_ITEM extra ${declared})
  set(twice ${actual})
  list(REMOVE_DUPLICATES twice)
  list(LENGTH actual n_all)
  list(LENGTH twice n_unique)
  if(missing OR extra OR NOT n_all EQUAL n_unique)
    set(failures "${failures}${what}: missing [${missing}], not declared [${extra}], ${n_all} names of which ${n_unique} differ\n"
        PARENT_SCOPE)
  endif()
endfunction()

# objdump -p: the export table's names stand in the "[Ordinal/Name Pointer] Table" block, one
# "[   n] Name" per line; every imported DLL is named on a "DLL Name:" line.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REPLACE "\n" ";" dump_lines "${dump}")
set(exported "")
set(imports "")
set(in_names FALSE)
foreach(line IN LISTS dump_lines)
  if(line MATCHES "\\[Ordinal/Name Pointer\\] Table")
    set(in_names TRUE)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *([0-9]+)\\] (.+)$")
    set(index ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    list(APPEND exported ${name})
    # The number is the ordinal less the base. The 38 keep theirs whether or not the
    # extensions are built: below 38 they stay, the extensions come after.
    string(FIND "${name}" "TALVO_Ex" ex_at)
    if(ex_at EQUAL 0 AND index LESS 38)
      fail("${name} has ordinal index ${index}, among the 38")
    elseif(NOT ex_at EQUAL 0 AND NOT index LESS 38)
      fail("${name} has ordinal index ${index}, after the 38")
    endif()
  elseif(in_names)
    set(in_names FALSE)
  endif()
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(TOUPPER "${CMAKE_MATCH_1}" dll_name)
    list(APPEND imports ${dll_name})
  endif()
endforeach()
compare("export table of ${DLL}" "${exported}")

# Without the runtime linked in, the DLL would need MinGW's own DLLs (libstdc++-6.dll and the
# like), which a Windows system does not have.
set(system_dlls KERNEL32.DLL MSVCRT.DLL SETUPAPI.DLL HID.DLL)
set(foreign ${imports})
list(REMOVE_ITEM foreign ${system_dlls})
if(foreign)
  fail("${DLL} imports DLLs that are not part of Windows: ${foreign}")
endif()

# Each import library offers __imp_ symbols for exactly the declared names, for talvo.dll.
foreach(lib IN LISTS IMPORT_LIBS)
  execute_process(COMMAND ${NM} ${lib} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${lib} failed")
  endif()
  string(REGEX MATCHALL "__imp_TALVO_[A-Za-z0-9_]+" imp "${symbols}")
  string(REPLACE "__imp_" "" imp "${imp}")
  compare("import library ${lib}" "${imp}")
  execute_process(COMMAND ${DLLTOOL} --identify ${lib} OUTPUT_VARIABLE dll_name
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dll_name STREQUAL "talvo.dll")
    fail("import library ${lib} is for '${dll_name}', not talvo.dll")
  endif()
endforeach()

list(LENGTH exported exported_count)
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${exported_count} exports, as declared; imports: ${imports}")
