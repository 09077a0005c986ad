# Writes the folder-independent checksum of a precompiled header (its preprocessed text without
# line markers, with the compiler's version and flags), which ccache hashes in place of the
# header file itself (pch_external_checksum), so that clones in other folders share entries.
# -DCOMPILER=… -DFLAGS=<flags joined by |> -DHEADER=<cmake_pch.hxx> -DOUT=<cmake_pch.hxx.gch.sum>
string(REPLACE "|" ";" FLAGS "${FLAGS}")
list(FILTER FLAGS EXCLUDE REGEX "^-W")  # warnings do not change the header
execute_process(COMMAND ${COMPILER} ${FLAGS} -E -P -x c++ ${HEADER}
                OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "preprocessing ${HEADER} failed: ${err}")
endif()
execute_process(COMMAND ${COMPILER} --version OUTPUT_VARIABLE version)
string(SHA256 sum "${version}\n${FLAGS}\n${text}")
file(WRITE ${OUT}.tmp "${sum}\n")
file(RENAME ${OUT}.tmp ${OUT})
