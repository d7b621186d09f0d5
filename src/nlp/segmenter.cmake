# The Chinese word segmenter (library tw_segmenter) and its built-in data.
#
# The data blob is made at build time from Debian's python3-jieba word list and HMM tables, the
# `zh` stop words of npm stopwords-iso (third_party/) and our punctuation list, and is compiled
# into the library with .incbin (tools/segdata/README.md describes the steps).

set(TIDEWELL_DEBIAN_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's python3 (sees python3-jieba)")
if(NOT TIDEWELL_JIEBA_DIR)
  execute_process(
    COMMAND ${TIDEWELL_DEBIAN_PYTHON} -c "import jieba, os; print(os.path.dirname(jieba.__file__))"
    OUTPUT_VARIABLE jieba_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE jieba_rc)
  if(NOT jieba_rc EQUAL 0 OR NOT EXISTS "${jieba_dir}/dict.txt")
    set(jieba_dir /usr/lib/python3/dist-packages/jieba)  # where Debian's package puts it
  endif()
  set(TIDEWELL_JIEBA_DIR ${jieba_dir} CACHE PATH "Folder of the jieba package (dict.txt, finalseg/)")
endif()
set(seg_dict ${TIDEWELL_JIEBA_DIR}/dict.txt)
set(seg_hmm_dir ${TIDEWELL_JIEBA_DIR}/finalseg)
set(seg_stopwords ${PROJECT_SOURCE_DIR}/third_party/node_modules/stopwords-iso/stopwords-iso.json)
foreach(f ${seg_dict} ${seg_hmm_dir}/prob_emit.py ${seg_stopwords})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "segmenter data: ${f} is missing; run scripts/setup.sh")
  endif()
endforeach()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(seg_src ${PROJECT_SOURCE_DIR}/src/nlp)
set(seg_tools ${PROJECT_SOURCE_DIR}/tools/segdata)
set(seg_out ${CMAKE_CURRENT_BINARY_DIR}/segdata)
set(seg_blob ${seg_out}/segdata.bin)

# The converter runs on the build machine; it never carries sanitizer flags.
add_executable(segdata_build ${seg_tools}/segdata_build.cpp)
target_include_directories(segdata_build PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(segdata_build PRIVATE -O2 -fno-sanitize=all)
target_link_options(segdata_build PRIVATE -fno-sanitize=all)
tidewell_warnings(segdata_build)

add_custom_command(
  OUTPUT ${seg_out}/hmm.tsv ${seg_out}/stopwords.txt ${seg_out}/lower.tsv
  COMMAND ${Python3_EXECUTABLE} ${seg_tools}/extract_tables.py --hmm-dir ${seg_hmm_dir}
          --stopwords ${seg_stopwords} --punctuation ${seg_tools}/punctuation.txt --out ${seg_out}
  DEPENDS ${seg_tools}/extract_tables.py ${seg_tools}/punctuation.txt ${seg_stopwords}
          ${seg_hmm_dir}/prob_emit.py ${seg_hmm_dir}/prob_start.py ${seg_hmm_dir}/prob_trans.py
  COMMENT "Extracting the segmenter's HMM tables, stop words and case map"
  VERBATIM)
add_custom_command(
  OUTPUT ${seg_blob}
  COMMAND segdata_build ${seg_dict} ${seg_out}/hmm.tsv ${seg_out}/stopwords.txt ${seg_out}/lower.tsv
          ${seg_blob}
  DEPENDS segdata_build ${seg_dict} ${seg_out}/hmm.tsv ${seg_out}/stopwords.txt ${seg_out}/lower.tsv
  COMMENT "Building the segmenter's data blob"
  VERBATIM)
add_custom_target(tw_segdata DEPENDS ${seg_blob})
file(GENERATE OUTPUT ${seg_out}/seg_blob_path.h
     CONTENT "#define TW_SEGDATA_BLOB \"${seg_blob}\"\n")

tidewell_library(NAME tw_segmenter
  SOURCES
    ${seg_src}/seg_data.cpp
    ${seg_src}/seg_data_blob.cpp
    ${seg_src}/seg_unicode.cpp
    ${seg_src}/seg_dict.cpp
    ${seg_src}/seg_hmm.cpp
    ${seg_src}/segmenter.cpp
    ${seg_src}/segmenter_init.cpp
  DEPS tw_core Threads::Threads)
add_dependencies(tw_segmenter tw_segdata)
set_source_files_properties(${seg_src}/seg_data_blob.cpp PROPERTIES
  OBJECT_DEPENDS ${seg_blob}
  INCLUDE_DIRECTORIES ${seg_out})

tidewell_test(NAME segmenter_test SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/segmenter_test.cpp
              DEPS tw_segmenter)

# The conformance test against Debian's python3-jieba over the Chinese man pages.
add_executable(segmenter_cut ${PROJECT_SOURCE_DIR}/tests/conformance/segmenter_cut.cpp)
target_link_libraries(segmenter_cut PRIVATE tw_segmenter)
tidewell_warnings(segmenter_cut)
add_test(NAME segmenter_conformance
         COMMAND ${TIDEWELL_DEBIAN_PYTHON} ${PROJECT_SOURCE_DIR}/tests/conformance/segmenter_conformance.py
                 --cutter $<TARGET_FILE:segmenter_cut>
                 --corpus-script ${PROJECT_SOURCE_DIR}/bench/segmenter/make_corpus.py
                 --work ${CMAKE_CURRENT_BINARY_DIR}/conformance)
set_tests_properties(segmenter_conformance PROPERTIES LABELS conformance TIMEOUT 600)
