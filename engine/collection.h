// mailcoll: the in-memory image of one folder of saved mails of a mailbox
// (its "good" or its "spam" folder): how many messages were counted in, and
// a frequency dictionary of their words.
//
// What a word's count means is the collection's counting mode, fixed when
// it is created:
//   MAILCOLL_OCCURRENCES  every occurrence adds one (occurrences in all
//                         messages; Graham's method reads these);
//   MAILCOLL_MESSAGES     every distinct word of a message adds one
//                         (messages holding it; Robinson's reads these);
//   other values read the message and count nothing, msgcount unchanged.
//
// Words: the tokenizer each call is handed, unless the collection was made
// with a word source (engine/settings.h); the source then cuts each whole
// mail and the tokenizer is not used.
//
// Disk: a folder holds one mail per regular file, any name.  Loading a whole
// folder also enforces the message quota on disk: the surplus files, first in
// the directory's listing order, leave the folder (the first one moves into
// the same folder of the shared mailbox "common", the rest are removed; in a
// folder of "common" itself all of them are removed).  A quota of 0 or below
// is no limit: nothing is moved or removed.
//
// Standard error receives
//   "loadmessages: can't open or no files found in <folder>\n"
//   "could not open <file>\n"  (the name alone when loading a folder, the
//                              full path from the single-file operations).
//
// Ownership: the record owns its dictionary.  Threads: no lock; the slot that
// owns the collection decides who may use it.
#ifndef QVAE_ENGINE_COLLECTION_H_
#define QVAE_ENGINE_COLLECTION_H_

#include <cstdint>

#include "engine/freqdict.h"
#include "engine/settings.h"
#include "lib/buffer.h"

// Counting modes: the approach whose method reads the counts.
inline constexpr int MAILCOLL_OCCURRENCES = APPROACH_PAUL;
inline constexpr int MAILCOLL_MESSAGES = APPROACH_GARY;

struct mailcoll {
  int32_t msgcount;           // messages counted into the dictionary
  struct freqdict* freqdict;  // their word counts; owned
  int counting;               // MAILCOLL_OCCURRENCES or MAILCOLL_MESSAGES
  wordsource words;           // nullptr: the tokenizer of each call
  const void* wordsarg;
};

// The tokenizer the collection cuts mails with: writes the next word of text
// from its cursor into word (an array of 257 bytes), or an empty string when
// none is left.  Every caller passes getatoken (lib/buffer_scan.h).
using mailcoll_tokenizer = void (*)(bffr* text, char* word);

// A new collection: msgcount 0, an empty dictionary, the counting mode
// `counting` and the word source of `settings` (none for nullptr); nullptr
// when memory is short (nothing stays allocated).
mailcoll* mailcoll_create(int counting = MAILCOLL_OCCURRENCES,
                          const enginesettings* settings = nullptr) noexcept;

// Sets msgcount; nothing for a null collection.
void mailcoll_setmsgcount(mailcoll* c, int32_t count) noexcept;

// Trims the folder to quota (see above) and counts in every remaining
// regular file.  folder ends with "/".  A folder that cannot be opened or
// holds no file leaves the collection as it was (and says so on stderr).
void mailcoll_loadmessages(mailcoll* c, mailcoll_tokenizer tokenizer, const char* folder, int quota) noexcept;

// Told the name of each file a folder load counted in.
using mailcoll_counted = void (*)(void* arg, const char* name) noexcept;

// mailcoll_loadmessages with a second limit beside the quota: above 0,
// `keepnewest` keeps the folder's newest this many mails, by age (the time
// in a saved mail's name, YYYY-MM-DD-hh-mm-ss-mmm local time, else the
// file's modification time; ties by name).  It applies after the quota to
// the files the quota left, and the older ones leave as the quota's
// surplus does: the oldest moves into the same folder of "common"
// (removed in a folder of "common" itself), the others are removed.
// `counted` (may be null) is told the name of each file counted in.
void mailcoll_loadfolder(mailcoll* c, mailcoll_tokenizer tokenizer, const char* folder, int quota,
                         int keepnewest, mailcoll_counted counted, void* arg) noexcept;

// The age of saved mail `name` in folder (ending with "/"), as
// mailcoll_loadfolder orders them: milliseconds since the epoch, from the
// time in the name when it has a QVID's form, else from the file's
// modification time; -1 when neither can be read.
long long mailcoll_mailage(const char* folder, const char* name) noexcept;

// Counts in one file (complete path), msgcount + 1.
void mailcoll_loadmessage(mailcoll* c, mailcoll_tokenizer tokenizer, const char* path) noexcept;

// Counts in the text of a mail held in memory, msgcount + 1: the same
// words and counts as mailcoll_loadmessage of a file holding exactly the
// buffer's bytes (for a mail just saved from it, without reading it back).
// text is read whole, from its first byte, and left unchanged.  1 when
// counted; 0 for a null or invalid argument or when memory runs short
// (nothing counted).
int mailcoll_loadtext(mailcoll* c, mailcoll_tokenizer tokenizer, const bffr* text) noexcept;

// Counts the text of a mail held in memory out again, msgcount - 1: what
// mailcoll_unloadmessage does for a file holding exactly the buffer's bytes.
// 1 when counted out; 0 as for mailcoll_loadtext.
int mailcoll_unloadtext(mailcoll* c, mailcoll_tokenizer tokenizer, const bffr* text) noexcept;

// Counting in, in two steps: the gathering reads and cuts the mail and
// needs only the collection's way of cutting; the adding changes the
// counts.  A caller that guards the counts with a lock holds it for the
// adding alone.  Together they do what mailcoll_loadtext and
// mailcoll_loadmessage do.
struct mailcoll_words;

// The distinct words of text (read whole from its first byte, left
// unchanged), each with how often it came, as collection c cuts them.
// nullptr for a null or invalid argument or when memory runs short.
mailcoll_words* mailcoll_gathertext(const mailcoll* c, mailcoll_tokenizer tokenizer,
                                    const bffr* text) noexcept;
// The same for the file at path (complete path); nullptr also when it
// cannot be read ("could not open <path>" on stderr).
mailcoll_words* mailcoll_gatherfile(const mailcoll* c, mailcoll_tokenizer tokenizer,
                                    const char* path) noexcept;
// How many distinct words w holds (0 for nullptr).
uint32_t mailcoll_wordcount(const mailcoll_words* w) noexcept;
// Counts the gathered words into c, msgcount + 1, by c's counting mode
// (a collection of another mode counts nothing).  c cuts mails as the
// collection they were gathered for.  Nothing for a null argument.
void mailcoll_addwords(mailcoll* c, const mailcoll_words* w) noexcept;
// Frees the words; *w becomes nullptr.
void mailcoll_freewords(mailcoll_words** w) noexcept;
// An empty set of words and its table (engine/wordtable.h), for a caller
// that reads a mail's words itself as a collection without a word source
// cuts them (getatoken).  nullptr when memory runs short.
class wordtable;
mailcoll_words* mailcoll_newwords() noexcept;
wordtable* mailcoll_wordtable(mailcoll_words* w) noexcept;

// A new collection with the counts, message count, counting mode and word
// source of c, its dictionary laid out as c's (freqdict_copy).  Only reads
// c.  nullptr for a null c or when memory runs short.
mailcoll* mailcoll_copy(const mailcoll* c) noexcept;

// Counts one file out again, msgcount - 1.  The text must be the one that
// was counted in; words not counted are left alone.
void mailcoll_unloadmessage(mailcoll* c, mailcoll_tokenizer tokenizer, const char* path) noexcept;

// msgcount 0, destroys the dictionary and the record; *p becomes nullptr.
void mailcoll_destroy(mailcoll** p) noexcept;

// Gives the pages that freed collections left inside the allocator's heaps
// back to the system.  A mailbox's dictionaries are rebuilt on one thread
// while the ones they replace were built on another, in another of the
// allocator's arenas; freed, those lie between blocks still in use, where
// the allocator keeps them resident for reuse, and a pass over a site would
// otherwise leave the process larger by a good part of its counts.  Call it
// after destroying a mailbox's collections, with no lock held: it takes
// each arena's lock in turn, as a malloc on that arena does.
void mailcoll_releasefreed() noexcept;

#endif  // QVAE_ENGINE_COLLECTION_H_
