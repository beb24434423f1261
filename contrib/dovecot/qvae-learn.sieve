# Run by IMAPSieve for every copy, move or append, in any mailbox: a mail
# put into the junk folder teaches the daemon spam, a mail taken out of it
# teaches good. Clients name that folder as they like ("Junk", "Spam",
# "Junk E-mail"), and Dovecot marks it with the \Junk special-use flag; the
# name Junk counts too, for where nothing is marked. Tools such as mbsync
# and offlineimap move a mail by appending it, so an append into the junk
# folder teaches as a copy does. Mail thrown away from Junk into the trash
# (marked \Trash, as Apple Mail's "Deleted Messages" or Outlook's "Deleted
# Items" are, or named Trash) says nothing about it, and a copy made within
# the junk folder teaches nothing either. The move itself is never held up.
#
# The program runs through "execute :pipe" (the mail on its standard
# input), found in sieve_execute_bin_dir: sites that learn their own way,
# as Dovecot's IMAPSieve antispam how-to does, use "pipe" and set
# sieve_pipe_bin_dir to a directory of their own, which this leaves alone.
require ["vnd.dovecot.execute", "vnd.dovecot.imapsieve", "environment", "variables", "special-use"];

set "to" "";
set "from" "";
if environment :matches "imap.mailbox" "*" { set "to" "${1}"; }
# An append names its own mailbox as where the mail comes from.
if environment :is "imap.cause" "COPY" {
  if environment :matches "vnd.dovecot.mailbox-from" "*" { set "from" "${1}"; }
}

if anyof (string :is "${to}" "Junk", specialuse_exists "${to}" "\\Junk") {
  if not string :is "${from}" "" {
    if anyof (string :is "${from}" "Junk", specialuse_exists "${from}" "\\Junk") {
      stop;
    }
  }
  execute :pipe "qvae-learn" ["spam"];
  stop;
}
# Not into the junk folder: only a copy or move out of it teaches.
if string :is "${from}" "" {
  stop;
}
if not anyof (string :is "${from}" "Junk", specialuse_exists "${from}" "\\Junk") {
  stop;
}
if anyof (string :is "${to}" "Trash", specialuse_exists "${to}" "\\Trash") {
  stop;
}
execute :pipe "qvae-learn" ["good"];
