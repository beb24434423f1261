// enginesettings: everything the engine is told by the program that runs
// it.  The daemon fills one record from its settings file before the first
// slot exists; qvae-tune fills one per replay.  Slots point to their record
// and never change it; a collection takes its counting mode from it once,
// when it is created, and keeps it for its whole life.
//
// Ownership: the filler owns the record and keeps it alive as long as any
// slot or collection made with it.  Threads: read-only once slots use it,
// so any number of threads read it without a lock.
#ifndef QVAE_ENGINE_SETTINGS_H_
#define QVAE_ENGINE_SETTINGS_H_

#include <cstddef>

// Combining methods; also the counting mode of the collections they read
// (Graham's counts occurrences, Robinson's counts the messages holding a
// word).
inline constexpr int APPROACH_PAUL = 0;
inline constexpr int APPROACH_GARY = 1;

// Receives one word of a mail: `length` bytes at `word`, not NUL-terminated.
using wordsink = void (*)(void* context, const char* word, std::size_t length);

// A way of cutting a whole mail into words, for programs that read mail as
// more than a run of bytes.  Calls sink once per word of the `size` bytes at
// `text` (words may repeat), with `arg` as given in the record.  Must not
// keep the text or the words after it returns, and must return for any
// input, however broken.
using wordsource = void (*)(const void* arg, const char* text, std::size_t size, wordsink sink,
                            void* context);

struct enginesettings {
  int approach = APPROACH_PAUL;  // APPROACH_PAUL or APPROACH_GARY
  float strength = 1.0f;         // Robinson's s, the weight of the background
  float background = 0.5f;       // Robinson's x, the background probability
  // Mailbox root: a mailbox's directory is this text followed directly by
  // its encoded name (so a non-empty root ends with "/").
  char path[1024] = "";
  // Robinson's method leaves out every word whose probability lies less
  // than this far from 0.5; 0 keeps all.
  float mindeviation = 0.0f;
  // Robinson's method takes x from the mailbox's own counts (the mean
  // probability of its words seen often enough) instead of `background`.
  int estimatebackground = 0;
  // Robinson's method gives a word that neither the mailbox nor the shared
  // one has seen the counts of its other spelling (lower case, without
  // '-', '\'' and '$'), when that spelling differs and has been seen.
  int otherspellings = 0;
  // Above 0: a loaded folder keeps its newest this many mails (by the time
  // in a saved mail's name, else the file's modification time); the older
  // ones leave as a quota's surplus does.  0: no limit.
  int keepnewest = 0;
  // Above 0: 20-minute pulses from one refresh of a slot to the next;
  // 0: drawn at random from 66 to 78.
  int refreshpulses = 0;
  // Mail-aware cutting; nullptr: the tokenizer handed to each call.
  wordsource words = nullptr;
  const void* wordsarg = nullptr;
};

// The record of a program that sets nothing: every value as initialised
// above.
const enginesettings* enginesettings_defaults() noexcept;

#endif  // QVAE_ENGINE_SETTINGS_H_
