# Run at delivery (sieve_before in 90-qvae.conf), before the user's own
# script: the mail goes through the analysis for the user's mailbox and
# comes back with the verdict's marks (or unchanged when the daemon cannot
# be reached); spam is filed into Junk, which is made when missing.
require ["vnd.dovecot.filter", "fileinto", "mailbox"];

filter "qvae-filter";

if header :matches "X-Quorvane" "<SPAM *" {
  fileinto :create "Junk";
  stop;
}
