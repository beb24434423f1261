# Run by IMAPSieve when the user copies or moves a mail out of Junk: the
# daemon learns that the mail is good. Mail thrown away from Junk (into
# Trash) says nothing about it and is left alone, and so is a copy made
# within Junk (the settings match it as "out of Junk" as well as "into Junk").
require ["vnd.dovecot.pipe", "copy", "imapsieve", "environment", "variables"];

if environment :matches "imap.mailbox" "*" {
  set "mailbox" "${1}";
}
if string :is "${mailbox}" ["Trash", "Junk"] {
  stop;
}
pipe :copy "qvae-learn" ["good"];
