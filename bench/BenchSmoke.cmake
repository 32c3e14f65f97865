# Runs the bench in quick mode; passes when it exits 0 and ends with its
# summary: the copy unit, a row with a peer, and a case line last.
execute_process(COMMAND ${BENCH} --quick --summary
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "hazeloom-bench exited with ${rc}\n${err}")
endif()
if(NOT out MATCHES "\ncase=frame_copy ours_ms=[0-9.]+ frame_copies=1\\.000\n")
  message(FATAL_ERROR "no summary line for the copy unit")
endif()
if(NOT out MATCHES "\ncase=hz_copy ours_ms=[0-9.]+ peer=memcpy peer_ms=[0-9.]+ speedup=[0-9.]+ frame_copies=[0-9.]+\n")
  message(FATAL_ERROR "no summary line for a row with a peer")
endif()
if(NOT out MATCHES "\ncase=[^ \n]+ ours_ms=[0-9.]+( peer=[^ \n]+ peer_ms=[0-9.]+ speedup=[0-9.]+)?( frame_copies=[0-9.]+)?\n$")
  message(FATAL_ERROR "the output does not end with a summary line")
endif()
