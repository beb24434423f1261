# Run at delivery (sieve_before in 90-qvae.conf), before the user's own
# script: the mail goes through the analysis for the user's mailbox and
# comes back with the verdict's marks (or unchanged when the daemon cannot
# be reached); spam is filed into the user's junk folder: the one Dovecot
# marks \Junk, whatever clients call it, else Junk, made when missing.
require ["vnd.dovecot.filter", "fileinto", "mailbox", "envelope", "variables", "special-use"];

# The envelope tells a user's own returned mail (a correction) from a
# stranger's, whose X-Quorvane fields the filter takes off before the rule
# below can see them.
set "qvae_sender" "";
set "qvae_recipient" "";
if envelope :all :matches "from" "*" { set "qvae_sender" "${1}"; }
if envelope :all :matches "to" "*" { set "qvae_recipient" "${1}"; }
filter "qvae-filter" ["${qvae_sender}", "${qvae_recipient}"];

if header :matches "X-Quorvane" "<SPAM *" {
  fileinto :specialuse "\\Junk" :create "Junk";
  stop;
}
