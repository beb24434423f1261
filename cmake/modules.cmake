# Support library
qvae_module(util          lib/util.cc)
qvae_module(buffer        lib/buffer.cc        DEPS qvae_util)
target_sources(qvae_buffer PRIVATE lib/buffer_scan.cc)
qvae_module(urlencode     lib/urlencode.cc)
qvae_module(filesequencer lib/filesequencer.cc DEPS qvae_util)
qvae_module(modelcrc32    lib/modelcrc32.cc    DEPS qvae_buffer)
qvae_module(qvid          lib/qvid.cc)
qvae_module(configfile    lib/configfile.cc    DEPS qvae_buffer qvae_util)
qvae_module(syslogger     lib/syslogger.cc)
qvae_module(rendezvous    lib/rendezvous.cc)

# Server settings and platform contacts
qvae_module(qvae_conf     server/qvae_conf.cc  DEPS qvae_configfile qvae_rendezvous)
target_compile_definitions(qvae_qvae_conf PRIVATE QVAE_CONFIG_FILE="${QVAE_CONFIG_FILE}")
qvae_module(daemonizer    server/daemonizer.cc)

# Classification engine
qvae_module(freqdict      engine/freqdict.cc   DEPS qvae_util)
qvae_module(probdict      engine/probdict.cc   DEPS qvae_util)
qvae_module(mboxdir       engine/mboxdir.cc)
qvae_module(collection    engine/collection.cc DEPS qvae_mboxdir qvae_freqdict qvae_probdict qvae_buffer qvae_filesequencer)
qvae_module(slot          engine/slot.cc       DEPS qvae_mboxdir qvae_collection qvae_freqdict qvae_buffer qvae_util)
target_sources(qvae_slot PRIVATE engine/refresh.cc)
# Scores are compared to the last printed digit: no fused multiply-adds.
target_compile_options(qvae_slot PRIVATE -ffp-contract=off)
qvae_module(claim         engine/claim.cc      DEPS qvae_slot qvae_mboxdir qvae_rendezvous qvae_util)

# Mail
qvae_module(mail_processor mail/mail_processor.cc DEPS qvae_buffer qvae_util)
qvae_module(notice        mail/notice.cc       DEPS qvae_mail_processor qvae_buffer)
qvae_module(analysis      mail/analysis.cc     DEPS qvae_slot qvae_mboxdir qvae_mail_processor qvae_modelcrc32 qvae_qvid)
# Mail read as mail for counting words: MIME structure, transfer encodings
# and charsets come from GMime 3.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
qvae_module(ascii_scan    mail/ascii_scan.cc   DEPS PkgConfig::GMIME)
qvae_module(word_cutter   mail/word_cutter.cc  DEPS qvae_ascii_scan PkgConfig::GMIME)
qvae_module(html_text     mail/html_text.cc    DEPS qvae_word_cutter)
qvae_module(direct_words  mail/direct_words.cc DEPS qvae_html_text)
qvae_module(mime_walk     mail/mime_walk.cc    DEPS qvae_html_text)
qvae_module(mime_words    mail/mime_words.cc   DEPS qvae_buffer qvae_direct_words qvae_mime_walk)

# Protocol
qvae_module(socketline    protocol/socketline.cc DEPS qvae_buffer qvae_util)
qvae_module(service_counts protocol/service_counts.cc)
qvae_module(server_thread protocol/server_thread.cc DEPS qvae_analysis qvae_claim qvae_slot qvae_mboxdir qvae_mail_processor qvae_notice qvae_socketline qvae_modelcrc32 qvae_urlencode qvae_syslogger qvae_service_counts)

# The metrics listener: Debian's prometheus-cpp, its core (the text format)
# and its pull part (the HTTP listener).
find_package(prometheus-cpp CONFIG REQUIRED)
qvae_module(metrics       server/metrics.cc DEPS qvae_server_thread qvae_slot qvae_service_counts prometheus-cpp::pull prometheus-cpp::core)

# The daemon's own threads and its settings store
qvae_module(loader_thread server/loader_thread.cc DEPS qvae_slot qvae_mboxdir qvae_filesequencer qvae_urlencode qvae_syslogger qvae_qvae_conf qvae_metrics)
qvae_module(giveback      server/giveback.cc      DEPS qvae_slot qvae_rendezvous qvae_urlencode qvae_syslogger qvae_qvae_conf)
qvae_module(timer_thread  server/timer_thread.cc  DEPS qvae_slot qvae_urlencode qvae_syslogger qvae_qvae_conf qvae_loader_thread qvae_metrics qvae_giveback)
target_compile_definitions(qvae_timer_thread PRIVATE QVAE_TICK_SECONDS=${QVAE_TICK_SECONDS})
