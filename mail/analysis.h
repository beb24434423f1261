// analysis: one received mail's way through its mailbox, below the
// protocol.  A returned mail that carries the marks of a mail saved in the
// mailbox corrects that mail; any other mail is scored, named by its QVID,
// saved into the folder of its verdict and counted into the mailbox's
// collection.  The connection keeps the commands, the replies and the log
// lines, and calls the steps in this order:
//
//   analysis_read      the processor's text; a correction ends here
//   analysis_score     the probability
//   analysis_name      the QVID
//   analysis_save      the file in good/ or spam/
//   analysis_revise    (revised replies only) the marked text to send
//   analysis_countin   after the answer: the client does not wait for it
//   analysis_end       what the mail took, given back
//
// The tuner replays mails through analysis_read, analysis_score and
// analysis_countin, so its figures come from the path the service takes.
//
// Threads: an analysis belongs to the connection thread that holds the
// mailbox's slot lock.  Errors are results; nothing throws.
#ifndef QVAE_MAIL_ANALYSIS_H_
#define QVAE_MAIL_ANALYSIS_H_

#include <cstdint>

#include "lib/qvid.h"

struct bffr;
struct mailproc;
struct mboxslot;
struct mailcoll_words;

// A mail of this size or more is scored without its processor beside it,
// and the memory it took is handed back to the system at its end.
inline constexpr uint32_t ANALYSIS_LARGEMAIL = 1024 * 1024;

// Where a mail is analysed: the selected mailbox's slot (locked by the
// caller), its directory, and the threshold above which a mail is spam.
struct analysisplace {
  mboxslot* mbox = nullptr;
  const char* path = nullptr;
  float threshold = 0.9f;
};

// Where a saved mail's words are counted in from once its answer has gone.
enum class countsource {
  none,       // not saved, or counted already
  processor,  // the processor's text: an information answer leaves it as saved
  copy,       // a copy taken before the revised reply's marks rewrote the text
  words,      // the words its scoring read, which are the saved text's words
  file,       // the file read back: a large mail keeps no copy in memory
};

struct analysis {
  mailproc* mp = nullptr;  // the mail's processor; owned
  bool processed = false;  // the processor holds the whole received text
  bffr* msg = nullptr;     // the received text; borrowed from the caller
  // Marks of a returned mail (analysis_read).
  bool marked = false;  // it carried an X-QuorvaneID
  char fwdmid[QVID_SIZE] = "";
  char fwdqvid[QVID_SIZE] = "";
  float fwdqvp = 0;
  int fwdspam = 0;
  // The verdict (analysis_score).
  float p = 0.5f;
  int spam = 0;
  uint32_t received = 0;  // the received text's size
  bool large = false;
  // The name (analysis_name).
  qvidname name;
  char qvid[QVID_SIZE] = "";
  countsource from = countsource::none;
  bffr* untagged = nullptr;  // owned; the copy for countsource::copy
  // The scored words, when they are exactly the processor's text's words;
  // owned.
  mailcoll_words* words = nullptr;
};

enum {
  ANALYSIS_NEW = 0,        // a mail to score
  ANALYSIS_CORRECTED = 1,  // a returned mail that corrected its saved copy
  ANALYSIS_NOMEMORY = -1,  // no memory for the processor
};

// Reads the received text in *msg (the caller's buffer, which the analysis
// may replace by a smaller one for a large mail) into the processor.  A
// mail whose marks name, by a well-formed QVID, a mail saved in the
// mailbox corrects it: ANALYSIS_CORRECTED, the processor holding the
// returned mail for the notice.  Other marks are taken off the text before
// it is scored.
int analysis_read(analysis* a, const analysisplace& at, bffr** msg) noexcept;
// Scores the mail against the mailbox: a->p and a->spam.  A mailbox that
// reads mails as mail (a word source) scores the processor's text, the
// text it saves and later loads; any other scores the received text.  The
// words are kept for the count whenever they are exactly the processor's
// text's words (for the received text: when provably so): a mail is read
// once.
float analysis_score(analysis* a, const analysisplace& at) noexcept;
// Names the mail: a->qvid from the moment, the checksum of the scored text
// with the NULs a run of the tokenizer over it would append
// (getatoken_tailnuls), whatever cut its words, and the mailbox's name.
// For a large mail, also makes its processor again.  Bits of the result:
// ANALYSIS_CLOCKFAILED when the clock could not be read (the time of day to
// the second is used), ANALYSIS_NONAMEMEMORY when no processor could be made.
inline constexpr int ANALYSIS_CLOCKFAILED = 1;
inline constexpr int ANALYSIS_NONAMEMEMORY = 2;
int analysis_name(analysis* a, const analysisplace& at, bffr** msg) noexcept;
// Saves the processor's text under a->qvid into the folder of its verdict;
// a name that a mail of the mailbox already bears (the same text within one
// millisecond) moves on by a millisecond until it is free, a->qvid then
// holding the name the file took.  0, or the system's error.
int analysis_save(analysis* a, const analysisplace& at) noexcept;
// The processor's text with the verdict's marks, for a revised reply; the
// text as saved is kept aside for counting in.
bffr* analysis_revise(analysis* a, const analysisplace& at) noexcept;
// Counts the saved mail into the collection of its verdict (a mail not
// saved is not counted).
void analysis_countin(analysis* a, const analysisplace& at) noexcept;
// The tuner's count: the processor's text into the collection of `spam`,
// as analysis_countin counts a saved mail.
void analysis_countas(analysis* a, const analysisplace& at, int spam) noexcept;
// Frees what the analysis holds; after a large mail, hands the memory it
// took back to the system.
void analysis_end(analysis* a) noexcept;

#endif  // QVAE_MAIL_ANALYSIS_H_
