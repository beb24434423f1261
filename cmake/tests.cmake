# One test program per module, beside the module's folder under tests/.
qvae_test(util          tests/lib/util_test.cc          DEPS qvae_util)
qvae_test(buffer        tests/lib/buffer_test.cc        DEPS qvae_buffer)
qvae_test(tokenizer     tests/lib/tokenizer_test.cc     DEPS qvae_buffer)
qvae_test(urlencode     tests/lib/urlencode_test.cc     DEPS qvae_urlencode)
qvae_test(filesequencer tests/lib/filesequencer_test.cc DEPS qvae_filesequencer)
qvae_test(wordhash      tests/lib/wordhash_test.cc)
qvae_test(modelcrc32    tests/lib/modelcrc32_test.cc    DEPS qvae_modelcrc32)
qvae_test(syslogger     tests/lib/syslogger_test.cc     DEPS qvae_syslogger)
qvae_test(qvid          tests/lib/qvid_test.cc          DEPS qvae_qvid)
qvae_test(rendezvous    tests/lib/rendezvous_test.cc    DEPS qvae_rendezvous)
qvae_test(routing       tests/client/routing_test.cc    DEPS qvae_routing)
qvae_test(configfile    tests/server/configfile_test.cc DEPS qvae_qvae_conf)
target_compile_definitions(test_configfile PRIVATE QVAE_CONFIG_FILE="${QVAE_CONFIG_FILE}")
qvae_test(daemonizer    tests/server/daemonizer_test.cc DEPS qvae_daemonizer)
qvae_test(timer_thread  tests/server/timer_thread_test.cc DEPS qvae_timer_thread)
qvae_test(freqdict      tests/engine/freqdict_test.cc   DEPS qvae_freqdict)
qvae_test(wordtable     tests/engine/wordtable_test.cc)
qvae_test(probdict      tests/engine/probdict_test.cc   DEPS qvae_probdict)
qvae_test(mboxdir       tests/engine/mboxdir_test.cc    DEPS qvae_mboxdir)
qvae_test(collection    tests/engine/collection_test.cc DEPS qvae_collection)
qvae_test(slot          tests/engine/slot_test.cc       DEPS qvae_slot)
qvae_test(claim         tests/engine/claim_test.cc      DEPS qvae_claim)
qvae_test(refresh       tests/engine/refresh_test.cc    DEPS qvae_slot)
qvae_test(slot_stress   tests/engine/slot_stress_test.cc DEPS qvae_slot qvae_timer_thread)
qvae_test(mail_processor tests/mail/mail_processor_test.cc DEPS qvae_mail_processor)
qvae_test(notice        tests/mail/notice_test.cc       DEPS qvae_notice)
qvae_test(analysis      tests/mail/analysis_test.cc     DEPS qvae_analysis qvae_mime_words)
qvae_test(mime_words    tests/mail/mime_words_test.cc   DEPS qvae_mime_words)
qvae_test(socketline    tests/protocol/socketline_test.cc DEPS qvae_socketline)
qvae_test(server_e2e    tests/protocol/server_e2e_test.cc E2E)
qvae_test(hardening_e2e tests/protocol/hardening_e2e_test.cc E2E)
qvae_test(attacks_e2e    tests/protocol/attacks_e2e_test.cc E2E)
qvae_test(correction_e2e tests/protocol/correction_e2e_test.cc E2E)
qvae_test(site_e2e      tests/server/site_e2e_test.cc   E2E)
qvae_test(settings_e2e  tests/server/settings_e2e_test.cc E2E)
qvae_test(cluster_e2e   tests/server/cluster_e2e_test.cc E2E DEPS qvae_routing)
add_dependencies(test_cluster_e2e qvae-client)
qvae_test(qvae_client   tests/tools/qvae_client_test.cc E2E)
qvae_test(tune          tests/tools/tune_test.cc        DEPS qvae_tune)
qvae_test(tune_report   tests/tools/tune_report_test.cc DEPS qvae_tune_report)
add_dependencies(test_qvae_client qvae-client)
qvae_test(service_counts tests/protocol/service_counts_test.cc DEPS qvae_service_counts)
qvae_test(metrics       tests/server/metrics_test.cc    DEPS qvae_metrics)
qvae_test(metrics_e2e   tests/server/metrics_e2e_test.cc E2E)
# The Grafana dashboard must load: it is JSON.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME contrib_grafana_dashboard_is_json
           COMMAND ${Python3_EXECUTABLE} -m json.tool ${CMAKE_SOURCE_DIR}/contrib/grafana/qvae-dashboard.json)
  set_tests_properties(contrib_grafana_dashboard_is_json PROPERTIES LABELS contrib)
endif()

# The shipped alerting rules load, their cases hold, and every query of the
# Grafana dashboard parses, all by promtool (Debian's prometheus, which
# scripts/install-deps.sh test installs). Without promtool these fail, with
# a line that says so: they are not skipped.
set(QVAE_PROMTOOL_RUN
    "command -v promtool >/dev/null || { echo 'promtool missing: scripts/install-deps.sh test installs it' >&2; exit 1; }; exec promtool \"$@\"")
add_test(NAME contrib_prometheus_alerts_check
         COMMAND sh -c "${QVAE_PROMTOOL_RUN}" promtool check rules ${CMAKE_SOURCE_DIR}/contrib/prometheus/qvae-alerts.yml)
add_test(NAME contrib_prometheus_alerts_cases
         COMMAND sh -c "${QVAE_PROMTOOL_RUN}" promtool test rules
                 ${CMAKE_SOURCE_DIR}/contrib/prometheus/qvae-alerts.test.yml)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME contrib_grafana_dashboard_queries
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/contrib/dashboard_queries.py
                 ${CMAKE_SOURCE_DIR}/contrib/grafana/qvae-dashboard.json)
set_tests_properties(contrib_prometheus_alerts_check contrib_prometheus_alerts_cases PROPERTIES LABELS contrib)
set_tests_properties(contrib_grafana_dashboard_queries PROPERTIES LABELS contrib ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

# Every answer, saved file, log line and count on the sample corpus against
# the stored manifest, with this build's daemon. Skipped, and said so, when
# no corpus lies beside the repository; `ctest -L corpus` runs it alone.
add_test(NAME golden_check
         COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/golden-check.sh --verify --build ${CMAKE_BINARY_DIR}
                 --out ${CMAKE_BINARY_DIR}/golden --skip-status 77)
set_tests_properties(golden_check PROPERTIES LABELS corpus SKIP_RETURN_CODE 77 TIMEOUT 1800)

# The pure parts of the benchmark package (bench/qvaebench): reading
# qvae-tune's folds, the summaries and the tables; no corpus, no daemon.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME qvaebench_unit
         COMMAND ${Python3_EXECUTABLE} -m unittest discover -s bench/qvaebench/tests -t .
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(qvaebench_unit PROPERTIES LABELS unit ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
qvae_test(marks         tests/client/marks_test.cc      DEPS qvae_marks)
qvae_test(forward       tests/client/forward_test.cc    DEPS qvae_forward)
qvae_test(wire          tests/client/wire_test.cc       DEPS qvae_wire)
qvae_test(lineconn      tests/client/lineconn_test.cc   DEPS qvae_lineconn)
qvae_test(readall       tests/client/readall_test.cc    DEPS qvae_readall)
qvae_test(settings      tests/client/settings_test.cc   DEPS qvae_settings)
qvae_test(spool         tests/client/spool_test.cc      DEPS qvae_spool)
