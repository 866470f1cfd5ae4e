# Files built for one instruction set (*_sse3.cpp, *_avx.cpp) must not define weak symbols that
# another object could define too: the linker keeps one copy of an inline function, and if it
# keeps the one built with -mavx, a processor without AVX faults in code that never checked.
# Their own kernels live in a namespace named after the set (velotone::fftk_avx, ...). Weak data
# (vtables, type information) holds no instructions and is left alone.
string(REPLACE "|" ";" objects "${OBJECTS}")
set(checked 0)
set(bad)
foreach(obj IN LISTS objects)
  if(NOT obj MATCHES "_(sse3|avx)\\.cpp\\.o$")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  execute_process(COMMAND ${NM} --defined-only ${obj} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${obj}")
  endif()
  string(REPLACE "\n" ";" lines "${nm_out}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ W ([^ ]+)$")
      set(sym ${CMAKE_MATCH_1})
      # clang's terminate helper of noexcept functions is two calls, with no vector code.
      if(NOT sym MATCHES "velotone[0-9]+[a-z0-9]+_(sse3|avx)"
         AND NOT sym STREQUAL "__clang_call_terminate")
        get_filename_component(name ${obj} NAME)
        list(APPEND bad "${name}: ${sym}")
      endif()
    endif()
  endforeach()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no *_sse3 or *_avx objects found")
endif()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "weak symbols outside the instruction-set namespaces:\n  ${text}")
endif()
message(STATUS "${checked} instruction-set objects define only their own weak symbols")
