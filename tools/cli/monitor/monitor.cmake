# talvo monitor: the HTTP server (cpp-httplib), the JSON bodies of its requests (nlohmann-json)
# and the page, whose files and whose front-end package (uPlot, from npm with its lock file) are
# embedded into the binary at build time. Included by tools/cli/CMakeLists.txt.
#
# On Linux the server links Debian's libcpp-httplib (its split header and shared library). MinGW
# cannot link that: the Windows build takes the whole header-only httplib.h of the same Debian
# version from its source package (tools/httplib-source.sh). nlohmann-json is header-only; its
# headers are copied into the build tree, so that the cross build finds them without
# /usr/include, whose other headers are this system's and not Windows'.
set(_monitor_dir ${CMAKE_CURRENT_LIST_DIR})
find_path(TALVO_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT TALVO_NLOHMANN_DIR)
  message(FATAL_ERROR "talvo monitor needs nlohmann-json (Debian: nlohmann-json3-dev; ./run "
                      "installs it)")
endif()
set(_monitor_include ${CMAKE_CURRENT_BINARY_DIR}/monitor-include)
file(COPY ${TALVO_NLOHMANN_DIR}/nlohmann DESTINATION ${_monitor_include})
if(WIN32)
  set(_httplib_dir ${PROJECT_BINARY_DIR}/httplib-src)
  if(NOT EXISTS ${_httplib_dir}/httplib.h)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/httplib-source.sh ${_httplib_dir}
                    RESULT_VARIABLE _httplib_result)
    if(NOT _httplib_result EQUAL 0)
      message(FATAL_ERROR "talvo monitor: no httplib.h for Windows (tools/httplib-source.sh)")
    endif()
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TALVO_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()

# npm ci into the build tree, from the committed lock file: the same uPlot on every build. A
# source tree that already holds the packages (web/node_modules, as the Debian source package
# has them: tools/deb/npm-vendor.sh) is built from them, without npm or the network.
set(_vendored ${_monitor_dir}/web/node_modules)
if(EXISTS ${_vendored}/uplot/dist/uPlot.iife.min.js)
  file(READ ${_monitor_dir}/web/package.json _wanted)
  file(READ ${_vendored}/uplot/package.json _found)
  string(JSON _wanted GET "${_wanted}" dependencies uplot)
  string(JSON _found GET "${_found}" version)
  if(NOT _wanted STREQUAL _found)
    message(FATAL_ERROR "talvo monitor: ${_vendored} holds uplot ${_found}, package.json pins "
                        "${_wanted}; run npm ci in ${_monitor_dir}/web or remove node_modules")
  endif()
  set(_npm_dir ${_monitor_dir}/web)
  set(_uplot ${_npm_dir}/node_modules/uplot/dist)
else()
  find_program(TALVO_NPM npm NO_CMAKE_FIND_ROOT_PATH)
  if(NOT TALVO_NPM)
    message(FATAL_ERROR "talvo monitor needs npm (and node) to fetch the page's chart library")
  endif()
  set(_npm_dir ${CMAKE_CURRENT_BINARY_DIR}/monitor-npm)
  set(_uplot ${_npm_dir}/node_modules/uplot/dist)
  add_custom_command(
    OUTPUT ${_uplot}/uPlot.iife.min.js ${_uplot}/uPlot.min.css ${_npm_dir}/node_modules/uplot/LICENSE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_npm_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${_monitor_dir}/web/package.json
            ${_monitor_dir}/web/package-lock.json ${_npm_dir}
    COMMAND ${TALVO_NPM} ci --prefix ${_npm_dir} --no-audit --no-fund --loglevel=error
    DEPENDS ${_monitor_dir}/web/package.json ${_monitor_dir}/web/package-lock.json
    COMMENT "npm ci: the monitor page's packages"
    VERBATIM)
endif()

set(_monitor_assets
  "/|text/html|${_monitor_dir}/web/index.html"
  "/assets/app.js|text/javascript|${_monitor_dir}/web/app.js"
  "/assets/style.css|text/css|${_monitor_dir}/web/style.css"
  "/assets/favicon.svg|image/svg+xml|${_monitor_dir}/web/favicon.svg"
  "/assets/uPlot.iife.min.js|text/javascript|${_uplot}/uPlot.iife.min.js"
  "/assets/uPlot.min.css|text/css|${_uplot}/uPlot.min.css"
  "/assets/uPlot.LICENSE.txt|text/plain|${_npm_dir}/node_modules/uplot/LICENSE")
set(_monitor_asset_files)
foreach(a IN LISTS _monitor_assets)
  string(REPLACE "|" ";" _parts "${a}")
  list(GET _parts 2 _file)
  list(APPEND _monitor_asset_files ${_file})
endforeach()
set(_monitor_generated ${CMAKE_CURRENT_BINARY_DIR}/monitor_assets.cpp)
set(_monitor_manifest ${CMAKE_CURRENT_BINARY_DIR}/monitor_assets.txt)
list(JOIN _monitor_assets "\n" _manifest_text)
file(WRITE ${_monitor_manifest} "${_manifest_text}\n")
add_custom_command(
  OUTPUT ${_monitor_generated}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_monitor_generated} -DMANIFEST=${_monitor_manifest}
          -P ${_monitor_dir}/embed.cmake
  DEPENDS ${_monitor_asset_files} ${_monitor_dir}/embed.cmake ${_monitor_manifest}
  COMMENT "embedding the monitor page"
  VERBATIM)

# The request handlers and the model, without sockets or devices: the tests and the fuzz
# target link these.
add_library(talvo_monitor_api STATIC ${_monitor_dir}/api.cpp ${_monitor_dir}/model.cpp
                                     ${_monitor_generated})
target_include_directories(talvo_monitor_api SYSTEM PUBLIC ${_monitor_include})
target_link_libraries(talvo_monitor_api PUBLIC talvo_cli_parse)

target_sources(talvo_cli PRIVATE ${_monitor_dir}/monitor.cpp ${_monitor_dir}/system.cpp)
target_link_libraries(talvo_cli PRIVATE talvo_monitor_api)
if(WIN32)
  target_include_directories(talvo_cli SYSTEM PRIVATE ${_httplib_dir})
  target_link_libraries(talvo_cli PRIVATE ws2_32 shell32)
else()
  target_link_libraries(talvo_cli PRIVATE PkgConfig::TALVO_HTTPLIB)
endif()
