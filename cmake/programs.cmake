# Executables: the daemon and its companion tools, placed at the top of the
# build tree where the tests and scripts look for them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
