# The embedding engine: tokenizer, checkpoint reader, converted weights, BERT encoder, model fetch.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
# libxsmm (static, JIT kernels); its few BLAS fallbacks resolve to OpenBLAS.
pkg_check_modules(LIBXSMM REQUIRED IMPORTED_TARGET libxsmm)

tidewell_library(NAME tw_embedder
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/embedder.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_tokenizer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_checkpoint.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_weights.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_bert.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_team.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_gemm.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_download.cpp
    ${CMAKE_CURRENT_LIST_DIR}/emb_model_folder.cpp
  DEPS tw_core PkgConfig::LIBXSMM PkgConfig::OPENBLAS CURL::libcurl nlohmann_json::nlohmann_json Threads::Threads)

# The encoder's element-wise loops must vectorise whatever the build type (except Debug).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/emb_bert.cpp PROPERTIES
  COMPILE_OPTIONS "-fopenmp-simd;$<$<NOT:$<CONFIG:Debug>>:-O3>")

# Tests generate their models with tests/fixtures/make_test_model.py under Debian's python3
# (numpy); the real vocabulary is tests/fixtures/vocab-zh-21128.txt.
find_program(TW_EMB_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TW_EMB_PYTHON3)
  set(TW_EMB_PYTHON3 python3)
endif()
foreach(unit emb_tokenizer emb_checkpoint embedder emb_download emb_gemm)
  tidewell_test(NAME ${unit}_test SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/${unit}_test.cpp
                DEPS tw_embedder)
  target_compile_definitions(${unit}_test PRIVATE
    TW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TW_PYTHON3="${TW_EMB_PYTHON3}")
endforeach()
# The products again with libxsmm held to AVX2, as on processors without AVX-512, and with no
# generated kernels at all (OpenBLAS takes every product), as on processors libxsmm does not know.
foreach(unit embedder emb_gemm)
  foreach(target avx2:hsw generic:generic)
    string(REPLACE ":" ";" pair ${target})
    list(GET pair 0 prefix)
    list(GET pair 1 isa)
    gtest_discover_tests(${unit}_test TEST_PREFIX "${prefix}." PROPERTIES LABELS unit
                         ENVIRONMENT "LIBXSMM_TARGET=${isa}" WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         DISCOVERY_TIMEOUT 60)
  endforeach()
endforeach()

# The download test runs a local hub with cpp-httplib.
pkg_check_modules(EMB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(emb_download_test PRIVATE PkgConfig::EMB_HTTPLIB)
