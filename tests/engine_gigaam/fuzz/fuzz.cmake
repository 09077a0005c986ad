# The gigaam load fuzzer, seeded with small valid files of the family.
orvi_family_fuzz_target(engine_gigaam_fuzz ${CMAKE_CURRENT_LIST_DIR}/seeds)
