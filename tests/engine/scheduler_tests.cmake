# Stream states, the scheduler thread and the notifier, driven against a fake streamlink.
kestrola_test(scheduler_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/scheduler_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/scheduler_thread_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/notifier_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/recording_names_tests.cpp
  LIBS kestrola_engine kestrola_catalogue
  LABELS engine)
# Timers while the wall clock jumps: each test reruns itself under libfaketime.
kestrola_test(clock_step_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/clock_step_tests.cpp
  LIBS kestrola_engine kestrola_catalogue
  LABELS engine)
