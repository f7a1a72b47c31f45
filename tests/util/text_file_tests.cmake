kestrola_test(util_text_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_tests.cpp
  LIBS kestrola_util
  LABELS util)
kestrola_test(util_file_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_tests.cpp
  LIBS kestrola_util
  LABELS util)
kestrola_test(util_file_safety_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_safety_tests.cpp
  LIBS kestrola_util
  LABELS util)
