# What every Windows binary of the project shares: the oldest Windows it is built for, a link
# that gives the same bytes for the same sources, and a version resource of its own.

# Windows Vista (6.0): the newest calls the binaries make are Vista's (CancelIoEx,
# CreateWaitableTimerExW, QueryFullProcessImageNameA, GetTickCount64). The headers then hide
# anything newer from the code, and the PE headers say 6.0, so that an older Windows refuses the
# file with a clear message instead of failing on a missing entry point. The README of the zip
# states the same version; tests/dist/test-archive.sh checks the headers against it.
set(TALVO_WINDOWS_MIN_MAJOR 6)
set(TALVO_WINDOWS_MIN_MINOR 0)
math(EXPR _talvo_winnt "(${TALVO_WINDOWS_MIN_MAJOR} << 8) | ${TALVO_WINDOWS_MIN_MINOR}"
     OUTPUT_FORMAT HEXADECIMAL)
add_compile_definitions(_WIN32_WINNT=${_talvo_winnt} WINVER=${_talvo_winnt})
if(MINGW)
  set(_talvo_v ${TALVO_WINDOWS_MIN_MAJOR})
  set(_talvo_r ${TALVO_WINDOWS_MIN_MINOR})
  # GNU ld stamps each PE file with the time of the link; without it, the same sources link to
  # the same bytes, which a reproducible release archive needs.
  add_link_options(-Wl,--major-os-version,${_talvo_v},--minor-os-version,${_talvo_r}
                   -Wl,--major-subsystem-version,${_talvo_v},--minor-subsystem-version,${_talvo_r}
                   -Wl,--no-insert-timestamp)
endif()

enable_language(RC)

# talvo_version_resource(TARGET FILENAME DESCRIPTION): the target's binary gets a version
# resource with the project's version, ProductName "talvo", its file name and a description.
function(talvo_version_resource target filename description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(TALVO_RC_FILETYPE VFT_APP)
  else()
    set(TALVO_RC_FILETYPE VFT_DLL)
  endif()
  set(TALVO_RC_FILENAME ${filename})
  set(TALVO_RC_DESCRIPTION ${description})
  get_filename_component(TALVO_RC_INTERNAL ${filename} NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/platform/win32/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
