# Run by IMAPSieve when the user copies or moves a mail into Junk: the
# daemon learns that the mail is spam. The move itself is never held up.
require ["vnd.dovecot.pipe", "copy"];

pipe :copy "qvae-learn" ["spam"];
