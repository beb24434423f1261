#include "lib/filesequencer.h"

#include <cstring>
#include <new>

#include "lib/util.h"

namespace {

enum class entrykind { file, directory };

void closewalk(fileseq* s) noexcept {
  if (s->dirhandle != nullptr) closedir(s->dirhandle);
  s->dirhandle = nullptr;
  s->entry = nullptr;
  s->isopen = 0;
}

int continuewalk(fileseq* s, char* name, entrykind kind) noexcept {
  if (name == nullptr) return 0;
  name[0] = '\0';
  if (s == nullptr || !s->isopen) return 0;
  const std::size_t dirlen = std::strlen(s->directory);
  char path[kFileseqMaxPath + 1];
  while ((s->entry = readdir(s->dirhandle)) != nullptr) {
    const char* entryname = s->entry->d_name;
    if (std::strcmp(entryname, ".") == 0 || std::strcmp(entryname, "..") == 0) continue;
    const std::size_t namelen = std::strlen(entryname);
    // The caller's name buffer holds 256 bytes.
    if (namelen > 255) continue;
    // An entry whose path does not fit is skipped rather than truncated: a
    // cut path could name a different entry, and callers rebuild the path
    // in arrays of this size.
    if (dirlen + namelen > static_cast<std::size_t>(kFileseqMaxPath)) continue;
    std::memcpy(path, s->directory, dirlen);
    std::memcpy(path + dirlen, entryname, namelen + 1);
    // The entry's type from the directory itself when the file system gives
    // it and the joined path names that entry (a symbolic link or an
    // unknown type is looked up, as it would be followed): one stat less
    // per file of a folder being loaded.
    const unsigned char type = s->entry->d_type;
    const bool entrypath = dirlen > 0 && s->directory[dirlen - 1] == '/';
    int matches;
    if (entrypath && (type == DT_REG || type == DT_DIR || type == DT_FIFO || type == DT_SOCK ||
                      type == DT_CHR || type == DT_BLK)) {
      matches = kind == entrykind::file ? type == DT_REG : type == DT_DIR;
    } else {
      matches = kind == entrykind::file ? fileexists(path) : direxists(path);
    }
    if (matches) {
      std::memcpy(name, entryname, namelen + 1);
      return 1;
    }
  }
  closewalk(s);
  return 0;
}

int startwalk(fileseq* s, const char* directory, char* name, entrykind kind) noexcept {
  if (name != nullptr) name[0] = '\0';
  if (s == nullptr || name == nullptr) return 0;
  if (s->isopen) closewalk(s);
  if (directory == nullptr) return 0;
  const std::size_t dirlen = std::strlen(directory);
  if (dirlen > static_cast<std::size_t>(kFileseqMaxDirectory)) return 0;
  s->dirhandle = opendir(directory);
  if (s->dirhandle == nullptr) return 0;
  s->isopen = 1;
  std::memcpy(s->directory, directory, dirlen + 1);
  return continuewalk(s, name, kind);
}

}  // namespace

fileseq* fileseq_create() noexcept {
  // Value-initialised: no stream, no entry, idle, empty directory text.
  return new (std::nothrow) fileseq{};
}

void fileseq_destroy(fileseq** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  closewalk(*p);
  delete *p;
  *p = nullptr;
}

int fileseq_firstfile(fileseq* s, const char* directory, char* name) noexcept {
  return startwalk(s, directory, name, entrykind::file);
}

int fileseq_nextfile(fileseq* s, char* name) noexcept { return continuewalk(s, name, entrykind::file); }

int fileseq_firstdir(fileseq* s, const char* directory, char* name) noexcept {
  return startwalk(s, directory, name, entrykind::directory);
}

int fileseq_nextdir(fileseq* s, char* name) noexcept { return continuewalk(s, name, entrykind::directory); }
