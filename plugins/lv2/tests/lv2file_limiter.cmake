# A stereo tone 1 dB below full scale through the limiter with threshold -12 dB and ceiling
# -6 dB: the output keeps its length and its peak comes down to the ceiling.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
get_filename_component(lv2_path ${BUNDLE} DIRECTORY)
set(ENV{LV2_PATH} ${lv2_path})
execute_process(COMMAND ${SOX} -n -r 48000 -c 2 -b 16 ${WORK_DIR}/in.wav synth 2 sine 440 gain -1
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "sox could not make the input")
endif()
execute_process(COMMAND ${LV2FILE} -i ${WORK_DIR}/in.wav -o ${WORK_DIR}/out.wav
    -p threshold:-12 -p ceiling:-6 urn:velotone:limiter_stereo
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/out.wav)
  message(FATAL_ERROR "lv2file failed")
endif()
execute_process(COMMAND ${SOX} ${WORK_DIR}/out.wav -n stat ERROR_VARIABLE stat)
message("${stat}")
string(REGEX MATCH "Samples read: +([0-9]+)" _ "${stat}")
set(samples ${CMAKE_MATCH_1})
string(REGEX MATCH "Maximum amplitude: +([0-9.]+)" _ "${stat}")
set(peak ${CMAKE_MATCH_1})
if(NOT samples EQUAL 192000)
  message(FATAL_ERROR "expected 192000 samples, got ${samples}")
endif()
# -6 dB is 0.501; the envelope overshoots a little on the rise.
if(peak GREATER 0.52 OR peak LESS 0.45)
  message(FATAL_ERROR "peak ${peak} is not at the -6 dB ceiling")
endif()
