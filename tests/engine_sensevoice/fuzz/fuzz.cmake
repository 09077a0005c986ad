# The sensevoice load fuzzer, seeded with small valid files of the family.
orvi_family_fuzz_target(engine_sensevoice_fuzz ${CMAKE_CURRENT_LIST_DIR}/seeds)
