# Run at delivery (sieve_before in 90-qvae.conf), before the user's own
# script: the mail goes through the analysis for the user's mailbox and
# comes back with the verdict's marks (or unchanged when the daemon cannot
# be reached); spam is filed into the user's junk folder: the one Dovecot
# marks \Junk, whatever clients call it, else Junk, made when missing.
#
# A filter that fails (no client installed, a broken program) is only
# logged: the mail goes on unmarked to the user's own script, which still
# runs, and no verdict of the mail's own (a stranger's forged X-Quorvane)
# files it into Junk.
require ["vnd.dovecot.filter", "vnd.dovecot.debug", "fileinto", "mailbox", "envelope", "variables", "special-use"];

# The envelope tells a user's own returned mail (a correction) from a
# stranger's, whose X-Quorvane fields the filter takes off before the rule
# below can see them.
set "qvae_sender" "";
set "qvae_recipient" "";
if envelope :all :matches "from" "*" { set "qvae_sender" "${1}"; }
if envelope :all :matches "to" "*" { set "qvae_recipient" "${1}"; }
if filter "qvae-filter" ["${qvae_sender}", "${qvae_recipient}"] {
  if header :matches "X-Quorvane" "<SPAM *" {
    fileinto :specialuse "\\Junk" :create "Junk";
    stop;
  }
} else {
  debug_log "qvae-filter failed for ${qvae_recipient}: delivered unmarked";
}
