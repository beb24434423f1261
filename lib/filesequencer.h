// fileseq: walks one directory and hands out, one call at a time, the names
// of its regular files or of its subdirectories.
//
// The loader finds the mailbox directories under the mailbox root with it,
// and a message collection the saved mails of a corpus folder. Entry names
// are joined to the directory by plain concatenation, so the directory text
// ends with "/"; without it the joined paths name nothing and every entry is
// skipped. Symbolic links are followed (a link to a directory is a
// directory; a dangling link is skipped). "." and ".." are never returned;
// other names starting with "." are. Entries come in the stream's order.
//
//   idle (isopen 0) --first*--> walking (isopen 1, stream open)
//   walking --next* finds none / new first* / destroy--> idle
//
// Limits: the directory text is at most 1023 characters, and an entry whose
// joined path (directory + name) would exceed 259 characters is skipped, so
// a caller may always rebuild the path of a returned name in 260 bytes.
//
// Ownership: the caller owns the object (fileseq_create/fileseq_destroy); the
// object owns its directory stream while walking. Threads: one thread at a
// time per object; separate objects may walk in parallel.
#ifndef QVAE_LIB_FILESEQUENCER_H_
#define QVAE_LIB_FILESEQUENCER_H_

#include <dirent.h>

// Longest joined path (directory + entry name) that a walk hands out.
inline constexpr int kFileseqMaxPath = 259;
// Longest directory text a walk accepts.
inline constexpr int kFileseqMaxDirectory = 1023;

struct fileseq {
  DIR* dirhandle;        // stream being walked, or NULL
  struct dirent* entry;  // entry read last, or NULL; owned by the stream
  int isopen;            // 1 while a walk is in progress
  char directory[1024];  // the directory text as the caller gave it
};

// New idle object, or NULL when memory runs out.
fileseq* fileseq_create() noexcept;
// Closes the stream of a walk in progress, frees *p and sets it to NULL.
void fileseq_destroy(fileseq** p) noexcept;

// Starts a walk over the regular files of `directory` (abandoning any walk in
// progress) and returns 1 with the first one's name in `name`, or 0 with
// `name` emptied when there is none or the directory cannot be opened (or its
// text is longer than 1023 characters). `name` holds 256 bytes and receives
// the entry's name alone.
int fileseq_firstfile(fileseq* s, const char* directory, char* name) noexcept;
// 1 with the next regular file's name, or 0 with `name` emptied when the
// walk is over (the stream is then closed) or none is in progress.
int fileseq_nextfile(fileseq* s, char* name) noexcept;
// The same two for subdirectories.
int fileseq_firstdir(fileseq* s, const char* directory, char* name) noexcept;
int fileseq_nextdir(fileseq* s, char* name) noexcept;

#endif  // QVAE_LIB_FILESEQUENCER_H_
