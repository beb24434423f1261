# Tests of the delivery recipes under contrib/, run with the real programs
# (procmail, maildrop, Postfix, Dovecot). Each test skips itself when its
# program is not installed; .ci/run installs them all.
add_library(qvae_recipe_support STATIC tests/contrib/recipe_support.cc)
target_link_libraries(qvae_recipe_support PUBLIC qvae_test_support)
target_compile_definitions(qvae_recipe_support PRIVATE QVAE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# A minimal SMTP submitter with sendmail's arguments: the Postfix test sends
# mail in with it and hands the filter's output back with it.
add_executable(qvae-test-smtp-send tests/contrib/smtp_send.cc)

qvae_test(local_recipes  tests/contrib/local_recipes_test.cc  E2E LABEL contrib DEPS qvae_recipe_support)
qvae_test(postfix_recipe tests/contrib/postfix_recipe_test.cc E2E LABEL contrib DEPS qvae_recipe_support)
qvae_test(dovecot_recipe tests/contrib/dovecot_recipe_test.cc E2E LABEL contrib DEPS qvae_recipe_support)
# procmail and maildrop run by Postfix's local(8) as Debian sets them up.
qvae_test(postfix_local  tests/contrib/postfix_local_test.cc  E2E LABEL contrib DEPS qvae_recipe_support)
foreach(t test_local_recipes test_postfix_recipe test_dovecot_recipe test_postfix_local)
  if(TARGET ${t})
    add_dependencies(${t} qvae-client qvae-test-smtp-send)
  endif()
endforeach()

# The settings of contrib/cluster: valid, and the same list for daemons and clients.
qvae_test(cluster_files  tests/contrib/cluster_files_test.cc LABEL contrib DEPS qvae_qvae_conf qvae_rendezvous)
