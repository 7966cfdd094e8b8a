# One case of talvo.exe under Wine (or run directly where no emulator is set): runs the tool,
# checks its exit status and what it prints, and says what differed when it fails.
#   cmake -DCASE=<name> -DTALVO=<talvo.exe> -DEMULATOR=<wine> -DWORK=<dir> -P exe_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# run(<expected exit status> <stdout regex> <args...>): stdout must match the whole regex.
function(run status regex)
  execute_process(COMMAND ${EMULATOR} ${TALVO} ${ARGN}
                  WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 50)
  string(REPLACE ";" " " line "${ARGN}")
  if(NOT got STREQUAL "${status}")
    message(FATAL_ERROR "talvo.exe ${line}: exit status ${got}, expected ${status}\n"
                        "stdout:\n${out}\nstderr:\n${err}")
  endif()
  if(NOT out MATCHES "^${regex}$")
    message(FATAL_ERROR "talvo.exe ${line}: stdout does not match ^${regex}$\n"
                        "stdout:\n${out}\nstderr:\n${err}")
  endif()
  # Both streams end their lines in \n alone, as on Linux: one run's 2>&1 has one kind of end.
  if(out MATCHES "\r" OR err MATCHES "\r")
    message(FATAL_ERROR "talvo.exe ${line}: a line ends in \\r\\n\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  set(last_err "${err}" PARENT_SCOPE)
endfunction()

set(stamp "\\([0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]\\.[0-9][0-9][0-9][0-9][0-9][0-9]\\)")
if(CASE STREQUAL "list")
  run(0 "#0  product 0x[0-9A-F]+  serial 0000BEEF\n#1  product 0x[0-9A-F]+  serial 00C0FFEE\n"
      --virtual=C0FFEE,BEEF list)
elseif(CASE STREQUAL "info")
  run(0 "#0  product 0x[0-9A-F]+  serial 00C0FFEE\n  firmware       0x0203\n.*    baud           250000 bit/s, sample point 0.800\n.*  counters       port 1: .*"
      --virtual=C0FFEE set C0FFEE:2 bitrate 250000 sample-point 0.8 then info C0FFEE)
elseif(CASE STREQUAL "send_dump")
  # Port 1 sends, port 2 receives on the emulated bus; the lines end in \n alone.
  run(0 " C0FFEE:2  123   \\[4\\]  DE AD BE EF\n C0FFEE:2  12345678   \\[1\\]  00\n C0FFEE:2  123   \\[3\\]  remote request\n"
      --virtual=C0FFEE send C0FFEE:1 "123#DEADBEEF" "12345678#00" "123#R3" then dump -n 3 C0FFEE:2)
elseif(CASE STREQUAL "gen")
  # cangen's lengths: incrementing data gets length 1 where the length's count is 0.
  run(0 " 1:2  000   \\[1\\]  00\n 1:2  001   \\[1\\]  01\n 1:2  002   \\[2\\]  02 00\n"
      --virtual gen -g 0 -n 3 -I i -L i -D i 1:1 then dump -n 3 1:2)
elseif(CASE STREQUAL "log_round_trip")
  # dump -f writes the log, replay plays it onto the other port, dump -L shows it again.
  run(0 "${stamp} 1:1 123#DEADBEEF\n${stamp} 1:1 7FF#R2\n"
      --virtual send 1:1 "123#DEADBEEF" "7FF#R2" then dump -f round.log -n 2 1:2
      then replay -I round.log 1:2=1:2 then dump -L -n 2 1:1)
  file(READ ${WORK}/round.log log)
  if(NOT log MATCHES "^${stamp} 1:2 123#DEADBEEF\n${stamp} 1:2 7FF#R2\n$")
    message(FATAL_ERROR "the log file written by dump -f is not in candump's format:\n${log}")
  endif()
elseif(CASE STREQUAL "wait")
  # Frames that are still to come: the dump waits on the library's event handles.
  run(0 " 1:1  100   \\[8\\]  00 00 00 00 FF FF FF FF\n 1:1  100   \\[8\\]  01 00 00 00 FE FF FF FF\n"
      --virtual --traffic=20 dump -n 2 1:1)
elseif(CASE STREQUAL "help")
  run(0 "usage:\n  dump .*" dump --help)
  # #N is quoted in the shells where # starts a comment, and not in cmd.exe, which passes the
  # quotes on; a quoted one that arrives says so.
  run(0 ".*quote it there, '#0'; cmd.exe\ntakes #0 as it is.*" --help)
  run(2 "" --virtual info "'#0'")
  if(NOT last_err MATCHES "cmd.exe passes them on; there, write #0 without them")
    message(FATAL_ERROR "a quoted #0 is not explained:\n${last_err}")
  endif()
elseif(CASE STREQUAL "no_access")
  # What Windows says of a device the user may not open: access denied, its error 5, and the
  # device's interface path (there is no /dev/hidraw node).
  run(1 "" --virtual=C0FFEE --virtual-fault=C0FFEE:no-access list)
  if(NOT last_err MATCHES "talvo: no access to [^ ]+hid#vid_[0-9a-f]+&pid_[0-9a-f]+#[^ ]*: access is denied \\(system error 5\\)\n"
     OR last_err MATCHES "hidraw")
    message(FATAL_ERROR "no-access is not told in Windows' terms:\n${last_err}")
  endif()
elseif(CASE STREQUAL "unplug")
  # The unplug is told in the system's words for its error (strerror knows none of Windows').
  run(1 "(${stamp} C0FFEE:1 100#[0-9A-F]+\n)*"
      --virtual=C0FFEE --virtual-fault=C0FFEE:unplug-after=300 --traffic=100 dump -L C0FFEE:1)
  if(NOT last_err MATCHES "the module was unplugged \\(The device is not connected\\)\n")
    message(FATAL_ERROR "the unplug is not told in Windows' words:\n${last_err}")
  endif()
elseif(CASE STREQUAL "refusal")
  run(2 "" --virtual send 1:1 "123#GG")
  if(NOT last_err MATCHES "frame '123#GG'")
    message(FATAL_ERROR "the refusal does not name the frame:\n${last_err}")
  endif()
else()
  message(FATAL_ERROR "no case ${CASE}")
endif()
