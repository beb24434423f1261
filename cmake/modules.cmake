# Support library
qvae_module(util          lib/util.cc)
qvae_module(buffer        lib/buffer.cc        DEPS qvae_util)
if(TARGET qvae_buffer AND EXISTS ${CMAKE_SOURCE_DIR}/lib/buffer_scan.cc)
  target_sources(qvae_buffer PRIVATE lib/buffer_scan.cc)
endif()
qvae_module(urlencode     lib/urlencode.cc)
qvae_module(filesequencer lib/filesequencer.cc DEPS qvae_util)
qvae_module(modelcrc32    lib/modelcrc32.cc    DEPS qvae_buffer)

# Server settings and platform contacts
qvae_module(configfile    server/configfile.cc DEPS qvae_buffer qvae_util)
qvae_module(qvae_conf     server/qvae_conf.cc  DEPS qvae_configfile)
if(TARGET qvae_qvae_conf)
  target_compile_definitions(qvae_qvae_conf PRIVATE QVAE_CONFIG_FILE="${QVAE_CONFIG_FILE}")
endif()
qvae_module(syslogger     server/syslogger.cc)
qvae_module(daemonizer    server/daemonizer.cc)

# Classification engine
qvae_module(freqdict      engine/freqdict.cc   DEPS qvae_util)
qvae_module(probdict      engine/probdict.cc   DEPS qvae_util)
qvae_module(collection    engine/collection.cc DEPS qvae_freqdict qvae_probdict qvae_buffer qvae_filesequencer)
qvae_module(slot          engine/slot.cc       DEPS qvae_collection qvae_freqdict qvae_buffer qvae_util qvae_qvae_conf)
if(TARGET qvae_slot)
  # Scores are compared to the last printed digit: no fused multiply-adds.
  target_compile_options(qvae_slot PRIVATE -ffp-contract=off)
endif()

# Mail
qvae_module(mail_processor mail/mail_processor.cc DEPS qvae_buffer qvae_util)
# Mail read as mail for counting words: MIME structure, transfer encodings
# and charsets come from GMime 3.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
qvae_module(mime_words    mail/mime_words.cc DEPS qvae_buffer PkgConfig::GMIME)

# Protocol
qvae_module(socketline    protocol/socketline.cc DEPS qvae_buffer qvae_util)

# Server threads (need the engine and the protocol)
qvae_module(loader_thread server/loader_thread.cc DEPS qvae_slot qvae_filesequencer qvae_urlencode qvae_syslogger qvae_qvae_conf)
qvae_module(timer_thread  server/timer_thread.cc  DEPS qvae_slot qvae_urlencode qvae_syslogger qvae_qvae_conf)
if(TARGET qvae_timer_thread)
  target_compile_definitions(qvae_timer_thread PRIVATE QVAE_TICK_SECONDS=${QVAE_TICK_SECONDS})
endif()
qvae_module(server_thread protocol/server_thread.cc DEPS qvae_slot qvae_mail_processor qvae_socketline qvae_modelcrc32 qvae_urlencode qvae_syslogger qvae_qvae_conf qvae_loader_thread)
