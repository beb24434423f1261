# Installation: the daemon, its tools, example settings files for the
# daemon and the client (never replacing ones already there), a mailbox root with an empty shared mailbox
# "common", and a service unit for systemd.
include(GNUInstallDirs)

set(QVAE_MAILBOX_ROOT "/var/lib/qvae/mailboxes" CACHE PATH "Mailbox root written into the installed settings")
set(QVAE_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH "Where the service unit goes")

# The unit's StateDirectory: the first folder below /var/lib of the mailbox
# root, which systemd creates and gives to the service's dynamic user.
if(QVAE_MAILBOX_ROOT MATCHES "^/var/lib/([^/]+)")
  set(QVAE_STATE_DIRECTORY "${CMAKE_MATCH_1}")
else()
  set(QVAE_STATE_DIRECTORY "qvae")
  message(WARNING "QVAE_MAILBOX_ROOT ${QVAE_MAILBOX_ROOT} is not below /var/lib: the service's user "
                  "cannot write it; give the unit a User= of your own (see docs/operations.md)")
endif()

if(IS_ABSOLUTE "${QVAE_CONFIG_FILE}")
  get_filename_component(qvae_conf_dir "${QVAE_CONFIG_FILE}" DIRECTORY)
  get_filename_component(qvae_conf_name "${QVAE_CONFIG_FILE}" NAME)
else()
  set(qvae_conf_dir "${CMAKE_INSTALL_FULL_SYSCONFDIR}")
  set(qvae_conf_name "qvae.conf")
endif()

install(TARGETS qvae RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS qvae-client qvae-tune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(etc/qvae.conf.example ${CMAKE_BINARY_DIR}/qvae.conf.example @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvae.conf.example DESTINATION ${qvae_conf_dir})
# The live settings file is installed only where none exists yet: an
# operator's settings are never overwritten.
install(CODE "
  set(target \"\$ENV{DESTDIR}${qvae_conf_dir}/${qvae_conf_name}\")
  if(EXISTS \"\${target}\")
    message(STATUS \"Keeping existing: \${target}\")
  else()
    message(STATUS \"Installing: \${target}\")
    file(COPY_FILE \"${CMAKE_BINARY_DIR}/qvae.conf.example\" \"\${target}\")
  endif()")

# The client's settings, likewise installed only where none exist yet.
if(EXISTS ${CMAKE_SOURCE_DIR}/etc/qvae-client.conf.example AND TARGET qvae-client)
  if(IS_ABSOLUTE "${QVAE_CLIENT_CONFIG_FILE}")
    set(qvae_client_conf "${QVAE_CLIENT_CONFIG_FILE}")
  else()
    set(qvae_client_conf "${CMAKE_INSTALL_FULL_SYSCONFDIR}/${QVAE_CLIENT_CONFIG_FILE}")
  endif()
  get_filename_component(qvae_client_conf_dir "${qvae_client_conf}" DIRECTORY)
  configure_file(etc/qvae-client.conf.example ${CMAKE_BINARY_DIR}/qvae-client.conf.example @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/qvae-client.conf.example DESTINATION ${qvae_client_conf_dir})
  install(CODE "
    set(target \"\$ENV{DESTDIR}${qvae_client_conf}\")
    if(EXISTS \"\${target}\")
      message(STATUS \"Keeping existing: \${target}\")
    else()
      message(STATUS \"Installing: \${target}\")
      file(COPY_FILE \"${CMAKE_BINARY_DIR}/qvae-client.conf.example\" \"\${target}\")
    endif()")
endif()

# The mailboxes are the daemon's alone: 0700, as the daemon makes its own.
install(CODE "
  foreach(dir common/good common/spam)
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${QVAE_MAILBOX_ROOT}/\${dir}\")
  endforeach()
  foreach(dir . common common/good common/spam)
    file(CHMOD \"\$ENV{DESTDIR}${QVAE_MAILBOX_ROOT}/\${dir}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endforeach()
  message(STATUS \"Mailbox root: \$ENV{DESTDIR}${QVAE_MAILBOX_ROOT}\")")

configure_file(etc/qvae.service.in ${CMAKE_BINARY_DIR}/qvae.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvae.service DESTINATION ${QVAE_SYSTEMD_UNIT_DIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
