# Executables: the daemon and its companion tools, placed at the top of the
# build tree where the tests and scripts look for them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(EXISTS ${CMAKE_SOURCE_DIR}/server/qvae.cc)
  add_executable(qvae server/qvae.cc)
  target_link_libraries(qvae PRIVATE qvae_server_thread qvae_loader_thread qvae_timer_thread qvae_daemonizer qvae_mime_words)
endif()

# The delivery-chain client; it speaks only the protocol.
add_executable(qvae-client tools/qvae_client.cc)

# The load driver of the benchmarks; it too speaks only the protocol.
add_executable(qvae-bench tools/qvae_bench.cc)
target_link_libraries(qvae-bench PRIVATE Threads::Threads)

# Settings advice from a labelled corpus, replayed through the engine itself.
if(TARGET qvae_slot AND TARGET qvae_collection AND TARGET qvae_mail_processor)
  qvae_module(tune tools/tune.cc DEPS qvae_slot qvae_collection qvae_mail_processor qvae_mime_words qvae_buffer qvae_filesequencer)
endif()
if(TARGET qvae_tune)
  add_executable(qvae-tune tools/qvae_tune.cc)
  target_link_libraries(qvae-tune PRIVATE qvae_tune)
endif()

# Word counts of mailbox folders in a fixed form, for scripts/golden-check.sh.
if(TARGET qvae_freqdict AND TARGET qvae_probdict AND TARGET qvae_buffer)
  add_executable(qvae-golden-dump tools/qvae_golden_dump.cc)
  target_link_libraries(qvae-golden-dump PRIVATE qvae_freqdict qvae_probdict qvae_buffer)
endif()
