// The correction notice: the mail that answers a returned tagged mail whose
// saved copy has been moved to the other folder.  It tells the sender what
// the mail was marked and what it is now recognised as, and carries the
// returned mail's routing headers so it finds its way back.
//
// Built from its inputs alone (the returned mail, the administrator's
// address, the date text): the same inputs give the same bytes.
//
// Threads: no state; the buffers belong to the caller.
#ifndef QVAE_MAIL_NOTICE_H_
#define QVAE_MAIL_NOTICE_H_

struct bffr;
struct mailproc;

struct noticeinfo {
  const char* adminaddr;  // Return-Path and From address
  const char* qvid;       // identifier of the corrected mail
  float qvp;              // probability it was marked with
  int wasspam;            // 1 when it was marked SPAM (and is now GOOD)
  const char* date;       // value of the Date header
};

// Replaces the content of `out` with the notice, ending with the line "."
// that closes a mail in the protocol.  Headers taken from `returned`:
// Delivered-To and To (unfolded), every Received (raw, continuation lines
// kept), Subject (unfolded, its first "SPAM: " and "Fwd: " taken out); a
// header the mail lacks is left out.  returned is read only (its header
// values keep their text).
void notice_build(bffr* out, mailproc* returned, const noticeinfo* info) noexcept;

#endif  // QVAE_MAIL_NOTICE_H_
