#include "mail/analysis.h"

#include <malloc.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/mboxdir.h"
#include "engine/slot.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"
#include "lib/modelcrc32.h"
#include "mail/mail_processor.h"

namespace {

// Names tried for one mail before its save gives up: a second's worth, far
// more than a mailbox can take in within that time.
constexpr int kNameTries = 1000;

bool loadprocessor(analysis* a, const analysisplace& at) {
  a->mp = mailproc_create();
  if (a->mp == nullptr) return false;
  a->mp->threshold = at.threshold;
  a->processed = mailproc_loadmail(a->mp, a->msg) == 1;
  return true;
}

// Gives the storage of a large received mail back once nothing reads it.
void releasereceived(analysis* a, bffr** msg) {
  if (bffr* small = bffr_create(2048); small != nullptr) {
    bffr_destroy(msg);
    *msg = small;
    a->msg = small;
  }
}

// Whether getatoken cuts the same words from the received text as from the
// processor's text made of it.  The processor ends lines in CR LF, keeps
// the first byte of a run of blanks and drops a line's trailing blanks:
// every byte it drops or adds separates words, so runs of word characters
// stay as they were.  Only a NUL changes them (the rest of its line is
// dropped), and an empty mail, which the processor fills.
bool samewords(const analysis* a) {
  const bffr* text = a->msg;
  return a->processed && a->mp != nullptr && text->end > 0 &&
         std::memchr(text->base, '\0', static_cast<std::size_t>(text->end)) == nullptr;
}

// Whether the mailbox reads its mails as mail (a word source): such a
// mailbox scores the processor's text, the text it saves, rather than the
// received one.
bool readsasmail(const analysis* a, const analysisplace& at) {
  return a->processed && a->mp != nullptr && at.mbox != nullptr && at.mbox->settings->words != nullptr;
}

}  // namespace

int analysis_read(analysis* a, const analysisplace& at, bffr** msg) noexcept {
  a->msg = *msg;
  if (!loadprocessor(a, at)) return ANALYSIS_NOMEMORY;
  a->marked = mailproc_getmidqvidqvp(a->mp, a->fwdmid, a->fwdqvid, &a->fwdqvp, &a->fwdspam) != 0;
  if (!a->marked) return ANALYSIS_NEW;
  // Only an identifier of the form this server makes may name a file: a
  // QVID from a mail's text must never reach outside the mailbox's folders.
  if (at.path != nullptr && qvid_wellformed(a->fwdqvid) &&
      mboxslot_fixmessage(at.mbox, at.path, a->fwdspam, a->fwdqvid) == 1) {
    return ANALYSIS_CORRECTED;
  }
  // Marks that correct nothing go before the mail is judged afresh: it
  // never carries two verdicts.
  mailproc_removetagandheaders(a->mp);
  mailproc_copytobuffer(a->mp, a->msg);
  return ANALYSIS_NEW;
}

float analysis_score(analysis* a, const analysisplace& at) noexcept {
  // A large mail is scored without its processed copy beside it: the word
  // table of the scoring takes its room, and the copy is made again from
  // the same text afterwards.
  a->received = bffr_size(a->msg);
  a->large = a->received >= ANALYSIS_LARGEMAIL;
  if (a->large) mailproc_destroy(&a->mp);
  bffr_reset(a->msg);
  if (!a->large && readsasmail(a, at)) {
    // Read as it is kept: the words scored are the words a load of the
    // saved file counts, and one reading serves both.
    bffr_reset(a->mp->mail);
    a->p = mboxslot_scorekeepingwords(at.mbox, a->mp->mail, &a->words);
  } else if (!a->large && samewords(a)) {
    a->p = mboxslot_scorekeepingwords(at.mbox, a->msg, &a->words);
  } else {
    a->p = mboxslot_calculatespamprobability(at.mbox, a->msg, getatoken);
  }
  a->spam = a->p > at.threshold ? 1 : 0;
  return a->p;
}

int analysis_name(analysis* a, const analysisplace& at, bffr** msg) noexcept {
  int result = 0;
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    result |= ANALYSIS_CLOCKFAILED;
    tv.tv_sec = std::time(nullptr);
    tv.tv_usec = 0;
  }
  a->name.named = tv;
  // The checksum covers the NULs a run of the tokenizer appends to the
  // text, as the names of saved mails are made.
  bffr_reset(a->msg);
  static constexpr char kNuls[4] = {};
  for (int n = getatoken_tailnuls(a->msg); n > 0; n -= 4) bffr_memcat(a->msg, kNuls, n < 4 ? n : 4);
  a->name.crc = static_cast<uint32_t>(bffr_crc32(a->msg));
  bffr_reset(a->msg);
  qvid_format(a->name, at.mbox->name, a->qvid);
  if (a->large) {
    if (bffr_size(a->msg) > a->received) {
      bffr_goto(a->msg, static_cast<int>(a->received));
      bffr_dele(a->msg, bffr_size(a->msg) - a->received);
    }
    if (!loadprocessor(a, at)) return result | ANALYSIS_NONAMEMEMORY;
    releasereceived(a, msg);
  }
  return result;
}

int analysis_save(analysis* a, const analysisplace& at) noexcept {
  // Written under a temporary name beside the folders and renamed into
  // place (engine/mboxdir.h), so a corpus file is never seen half written. A
  // leftover of a save cut off by a crash is removed when the mailbox is
  // next loaded or refreshed.
  const bffr* text = a->mp->mail;
  int err = mboxdir_save(at.path, a->spam, a->qvid, text->base, bffr_size(text));
  for (int tries = 1; err == EEXIST && tries < kNameTries; ++tries) {
    qvid_next(&a->name);
    qvid_format(a->name, at.mbox->name, a->qvid);
    err = mboxdir_save(at.path, a->spam, a->qvid, text->base, bffr_size(text));
  }
  if (err == 0) {
    a->from = a->large              ? countsource::file
              : a->words != nullptr ? countsource::words
                                    : countsource::processor;
  }
  return err;
}

bffr* analysis_revise(analysis* a, const analysisplace& at) noexcept {
  if (a->from == countsource::processor) {
    // The marks rewrite the processor's text; the saved file holds it
    // without them.
    a->untagged = bffr_create(bffr_size(a->mp->mail) + 2);
    if (a->untagged != nullptr) {
      bffr_copy(a->untagged, a->mp->mail);
      a->from = countsource::copy;
    } else {
      // No memory for a copy: counted before the answer instead.
      mboxslot_countintext(at.mbox, a->spam, a->mp->mail, a->qvid);
      a->from = countsource::none;
    }
  }
  mailproc_addtagandheaders(a->mp, a->qvid, a->p);
  return a->mp->mail;
}

void analysis_countin(analysis* a, const analysisplace& at) noexcept {
  switch (a->from) {
    case countsource::processor:
      mboxslot_countintext(at.mbox, a->spam, a->mp->mail, a->qvid);
      break;
    case countsource::copy:
      mboxslot_countintext(at.mbox, a->spam, a->untagged, a->qvid);
      break;
    case countsource::words:
      mboxslot_countinwords(at.mbox, a->spam, a->words, a->qvid);
      break;
    case countsource::file: {
      // Its processor goes first: a large mail is counted without two
      // copies of it in memory.
      mailproc_destroy(&a->mp);
      mboxpath file;
      if (mboxdir_file(file, at.path, a->spam, a->qvid)) mboxslot_countin(at.mbox, a->spam, file);
      break;
    }
    case countsource::none:
      break;
  }
  a->from = countsource::none;
}

void analysis_countas(analysis* a, const analysisplace& at, int spam) noexcept {
  if (a->words != nullptr) {
    mboxslot_countinwords(at.mbox, spam, a->words);
  } else if (a->mp != nullptr) {
    mboxslot_countintext(at.mbox, spam, a->mp->mail);
  }
}

void analysis_end(analysis* a) noexcept {
  if (a->untagged != nullptr) bffr_destroy(&a->untagged);
  mailcoll_freewords(&a->words);
  mailproc_destroy(&a->mp);
  // What a large mail took (its text, its parse, its word table) is free
  // again but kept by the allocator, which raises its threshold for
  // handing memory back after large blocks; a daemon that has seen a few
  // large mails would stay at their peak for good.
  if (a->large) malloc_trim(0);
  a->large = false;
}
