# Support library
qvae_module(util          lib/util.cpp)
qvae_module(buffer        lib/buffer.cpp        DEPS qvae_util)
if(TARGET qvae_buffer AND EXISTS ${CMAKE_SOURCE_DIR}/lib/buffer_scan.cpp)
  target_sources(qvae_buffer PRIVATE lib/buffer_scan.cpp)
endif()
qvae_module(urlencode     lib/urlencode.cpp)
qvae_module(filesequencer lib/filesequencer.cpp DEPS qvae_util)
qvae_module(modelcrc32    lib/modelcrc32.cpp    DEPS qvae_buffer)

# Server settings and platform contacts
qvae_module(configfile    server/configfile.cpp DEPS qvae_buffer qvae_util)
qvae_module(qvae_conf     server/qvae_conf.cpp  DEPS qvae_configfile)
if(TARGET qvae_qvae_conf)
  target_compile_definitions(qvae_qvae_conf PRIVATE QVAE_CONFIG_FILE="${QVAE_CONFIG_FILE}")
endif()
qvae_module(syslogger     server/syslogger.cpp  DEPS qvae_util)
qvae_module(daemonizer    server/daemonizer.cpp)

# Classification engine
qvae_module(freqdict      engine/freqdict.cpp   DEPS qvae_util)
qvae_module(probdict      engine/probdict.cpp   DEPS qvae_util)
qvae_module(collection    engine/collection.cpp DEPS qvae_freqdict qvae_probdict qvae_buffer qvae_filesequencer qvae_qvae_conf)
qvae_module(slot          engine/slot.cpp       DEPS qvae_collection qvae_syslogger)

# Mail
qvae_module(mail_processor mail/mail_processor.cpp DEPS qvae_buffer qvae_util)

# Protocol
qvae_module(socketline    protocol/socketline.cpp DEPS qvae_buffer)
