kestrola_test(process_tests SOURCES process_tests.cpp LIBS kestrola_util LABELS util)
kestrola_test(timer_tests SOURCES timer_tests.cpp LIBS kestrola_util LABELS util)
find_package(OpenSSL REQUIRED)
kestrola_test(http_tests SOURCES http_tests.cpp http_test_server.cpp
  LIBS kestrola_util OpenSSL::SSL OpenSSL::Crypto LABELS util)
kestrola_fetch_helper_beside(http_tests)
