# The medasr load fuzzer, seeded with small valid files of the family.
orvi_family_fuzz_target(engine_medasr_fuzz ${CMAKE_CURRENT_LIST_DIR}/seeds)
