# Writes the seed corpus with gguf-writer, then runs a family's load fuzzer for a few seconds.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus)
file(GLOB specs ${SEEDS}/*.json)
foreach(spec ${specs})
  get_filename_component(name ${spec} NAME_WE)
  execute_process(COMMAND ${WRITER} ${spec} ${WORK}/corpus/${name}.gguf RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gguf-writer failed on ${spec}")
  endif()
endforeach()
execute_process(COMMAND ${FUZZER} -max_total_time=20 -max_len=32768 -rss_limit_mb=2048 -timeout=20
                        -artifact_prefix=${WORK}/ ${WORK}/corpus
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the family load fuzzer found a failure (see ${WORK})")
endif()
