# Builds the .deb once for a CTest run: cmake -DBINARY_DIR=<build tree> -DOUT=<dir> -P this.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(
  COMMAND cpack -G DEB --config "${BINARY_DIR}/CPackConfig.cmake" -B "${OUT}"
  WORKING_DIRECTORY "${OUT}"
  COMMAND_ERROR_IS_FATAL ANY)
