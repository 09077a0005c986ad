# Writes the seed corpus with gguf-writer, then runs a GGUF load fuzzer for a few seconds.
# Optional: SECONDS (8), MAX_LEN (4096) and TIMEOUT (10) for larger seeds. A seed over MAX_LEN
# fails the run: libFuzzer would cut it, and the cut file stops at the loader's first check.
if(NOT SECONDS)
  set(SECONDS 8)
endif()
if(NOT MAX_LEN)
  set(MAX_LEN 4096)
endif()
if(NOT TIMEOUT)
  set(TIMEOUT 10)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB specs ${SEEDS}/*.json)
foreach(spec ${specs})
  get_filename_component(name ${spec} NAME_WE)
  execute_process(COMMAND ${WRITER} ${spec} ${WORK}/corpus/${name}.gguf RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gguf-writer failed on ${spec}")
  endif()
  file(SIZE ${WORK}/corpus/${name}.gguf size_bytes)
  if(size_bytes GREATER MAX_LEN)
    # On one line: a fatal error's text is wrapped.
    message(NOTICE "the seed ${name}.gguf (from ${spec}) is ${size_bytes} bytes, over the fuzzer's -max_len of ${MAX_LEN}")
    message(FATAL_ERROR "a seed is over the fuzzer's -max_len")
  endif()
endforeach()
execute_process(COMMAND ${FUZZER} -max_total_time=${SECONDS} -max_len=${MAX_LEN} -rss_limit_mb=1536 -timeout=${TIMEOUT}
                        -artifact_prefix=${WORK}/ ${WORK}/corpus
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the load fuzzer found a failure (see ${WORK})")
endif()
