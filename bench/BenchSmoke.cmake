# Runs the bench in quick mode; passes when it exits 0 and ends with summary lines.
execute_process(COMMAND ${BENCH} --quick --summary
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "hazeloom-bench exited with ${rc}\n${err}")
endif()
if(NOT out MATCHES "case=frame_copy ours_ms=[0-9.]+ frame_copies=1\\.000\n")
  message(FATAL_ERROR "no frame_copy summary line")
endif()
if(NOT out MATCHES "case=[a-z0-9_]+ ours_ms=[0-9.]+ peer=[^ ]+ peer_ms=[0-9.]+ speedup=[0-9.]+ frame_copies=[0-9.]+\n$")
  message(FATAL_ERROR "the output does not end with a comparison line")
endif()
