# The recorder, recording file names and remux workers.
kestrola_test(recorder_tests SOURCES recorder_tests.cpp LIBS kestrola_engine LABELS engine)
kestrola_test(filenames_tests SOURCES filenames_tests.cpp filename_scripts_tests.cpp LIBS kestrola_engine LABELS engine)
kestrola_test(remuxer_tests SOURCES remuxer_tests.cpp LIBS kestrola_engine LABELS engine)
kestrola_test(journal_tests SOURCES journal_tests.cpp LIBS kestrola_engine LABELS engine)
