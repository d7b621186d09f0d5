# The text splitter: document text into overlapping sections (library tw_splitter).
tidewell_library(NAME tw_splitter
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_splitter.cpp
  DEPS tw_core)

tidewell_test(NAME text_splitter_test SOURCES ${PROJECT_SOURCE_DIR}/tests/unit/text_splitter_test.cpp
              DEPS tw_splitter)
