# Executables: the daemon and its companion tools, placed at the top of the
# build tree where the tests and scripts look for them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

add_executable(qvae server/qvae.cc)
target_link_libraries(qvae PRIVATE qvae_server_thread qvae_loader_thread qvae_timer_thread qvae_daemonizer qvae_mime_words qvae_metrics)

# The delivery-chain client; it speaks only the protocol.  A mail transfer
# agent starts it once per mail, so its start-up is on every delivery's
# path: it is linked statically, so no dynamic loader runs (no libraries to
# find, map and relocate), and only the code it uses is kept.  The
# sanitizers need the dynamic loader; there, and where the C library has no
# static archive, the C++ runtime alone is linked in.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
check_cxx_source_compiles("int main() { return 0; }" QVAE_CAN_LINK_STATIC)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
add_executable(qvae-client tools/qvae_client.cc)
target_compile_definitions(qvae-client PRIVATE QVAE_CLIENT_CONFIG_FILE="${QVAE_CLIENT_CONFIG_FILE}")
target_link_libraries(qvae-client PRIVATE qvae_routing qvae_marks qvae_forward qvae_wire qvae_lineconn qvae_readall qvae_settings qvae_spool)
if(QVAE_CAN_LINK_STATIC AND NOT QVAE_SANITIZE AND NOT QVAE_TSAN)
  target_compile_options(qvae-client PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(qvae-client PRIVATE -static -Wl,--gc-sections -Wl,-O1)
else()
  target_link_options(qvae-client PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed -Wl,-O1)
endif()

# The load driver of the benchmarks; it too speaks only the protocol.
add_executable(qvae-bench tools/qvae_bench.cc)
target_link_libraries(qvae-bench PRIVATE qvae_lineconn qvae_wire Threads::Threads)

# Settings advice from a labelled corpus, replayed through the engine itself.
qvae_module(tune_report tools/tune_report.cc)
qvae_module(tune tools/tune.cc DEPS qvae_tune_report qvae_wire qvae_analysis qvae_slot qvae_collection qvae_mail_processor qvae_mime_words qvae_buffer qvae_filesequencer)
add_executable(qvae-tune tools/qvae_tune.cc)
target_link_libraries(qvae-tune PRIVATE qvae_tune)

# Word counts of mailbox folders in a fixed form, for scripts/golden-check.sh.
add_executable(qvae-golden-dump tools/qvae_golden_dump.cc)
target_link_libraries(qvae-golden-dump PRIVATE qvae_freqdict qvae_probdict qvae_buffer)

# The words cut from mail files, for comparing the word cutting before and
# after a change (see docs/benchmarks.md).
add_executable(qvae-words-dump tools/qvae_words_dump.cc)
target_link_libraries(qvae-words-dump PRIVATE qvae_mime_words qvae_buffer)
