#include "engine/refresh.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/mboxdir.h"
#include "lib/buffer.h"
#include "lib/buffer_scan.h"

struct mboxrefresh {
  mboxslot* slot;
  int quota;
  mailcoll* folders[2];  // the new good and spam collections
  // Where the new collections count each mail: bit 0 good, bit 1 spam.
  // Both when the build met a mail moved from the folder it had read into
  // the one it read next.  Only the refresher reads and writes it.
  std::unordered_map<std::string, int> counted;
  int building;       // the folder being built, for the counted callback
  bool lost = false;  // memory ran short: the result is not whole

  std::mutex lock;                 // guards noted
  std::vector<std::string> noted;  // names changed since the last catchup
  bool notelost = false;           // a note did not fit in memory
  std::atomic<bool> spoiled{false};
};

namespace {

void note(mboxrefresh* r, const std::string& name) noexcept;

void remember(void* arg, const char* name) noexcept {
  auto* r = static_cast<mboxrefresh*>(arg);
  try {
    int& folders = r->counted[name];
    folders |= 1 << r->building;
    // Counted twice: made right with the other noted mails.
    if (folders == 3) note(r, name);
  } catch (const std::bad_alloc&) {
    r->lost = true;
  }
}

bool isfile(const char* path) noexcept {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Counts mail `name` in the new collections where its file lies now.  A
// file that moves between the look and the read is noted again when
// `again`: its mover notes it too, and the next pass sees where it went.
void makeright(mboxrefresh* r, const std::string& name, bool again) noexcept {
  mboxslot* s = r->slot;
  mboxpath mailbox;
  mboxpath paths[2];
  if (!mboxdir_mailbox(mailbox, s->settings->path, s->name) ||
      !mboxdir_file(paths[0], mailbox, 0, name.c_str()) ||
      !mboxdir_file(paths[1], mailbox, 1, name.c_str())) {
    return;
  }
  const int now = isfile(paths[0]) ? 0 : isfile(paths[1]) ? 1 : -1;
  const auto it = r->counted.find(name);
  const int was = it != r->counted.end() ? it->second : 0;
  const int want = now >= 0 ? 1 << now : 0;
  if (was == want) return;
  // The words come from the file wherever it lies: a mail's text does not
  // change when it moves.  A file gone from disk cannot be read again, and
  // its counts stay; only a hand outside the daemon removes a counted mail.
  if (now < 0) return;
  bffr* text = bffr_create(2048);
  if (text == nullptr) {
    r->lost = true;
    return;
  }
  if (bffr_load(text, paths[now]) != 1) {
    bffr_destroy(&text);
    if (again) note(r, name);
    return;
  }
  for (int folder = 0; folder <= 1; ++folder) {
    if ((was & (1 << folder)) != 0 && folder != now) mailcoll_unloadtext(r->folders[folder], getatoken, text);
  }
  if ((was & want) == 0) mailcoll_loadtext(r->folders[now], getatoken, text);
  bffr_destroy(&text);
  try {
    r->counted[name] = want;
  } catch (const std::bad_alloc&) {
    r->lost = true;
  }
}

}  // namespace

mboxrefresh* mboxrefresh_begin(mboxslot* s, int quota) noexcept {
  if (s == nullptr || !s->inuse.load(std::memory_order_acquire)) return nullptr;
  auto* r = new (std::nothrow) mboxrefresh;
  if (r == nullptr) return nullptr;
  r->slot = s;
  r->quota = quota;
  r->building = 0;
  r->folders[0] = mailcoll_create(s->settings->approach, s->settings);
  r->folders[1] = mailcoll_create(s->settings->approach, s->settings);
  if (r->folders[0] == nullptr || r->folders[1] == nullptr) {
    mailcoll_destroy(&r->folders[0]);
    mailcoll_destroy(&r->folders[1]);
    delete r;
    return nullptr;
  }
  std::unique_lock<slotdatalock> writing(s->datalock);
  mboxrefresh* none = nullptr;
  if (!s->refreshing.compare_exchange_strong(none, r, std::memory_order_acq_rel)) {
    writing.unlock();
    mailcoll_destroy(&r->folders[0]);
    mailcoll_destroy(&r->folders[1]);
    delete r;
    return nullptr;
  }
  return r;
}

void mboxrefresh_build(mboxrefresh* r) noexcept {
  if (r == nullptr) return;
  mboxslot* s = r->slot;
  for (int spam = 0; spam <= 1; ++spam) {
    mboxpath mailbox;
    mboxpath folder;
    if (!mboxdir_mailbox(mailbox, s->settings->path, s->name) || !mboxdir_folder(folder, mailbox, spam)) {
      r->lost = true;
      return;
    }
    r->building = spam;
    mailcoll_loadfolder(r->folders[spam], getatoken, folder, r->quota, s->settings->keepnewest, remember, r);
  }
}

namespace {

int catchup(mboxrefresh* r, bool again) noexcept {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    names.swap(r->noted);
    if (r->notelost) r->lost = true;
  }
  for (const std::string& name : names) makeright(r, name, again);
  return static_cast<int>(names.size());
}

void note(mboxrefresh* r, const std::string& name) noexcept {
  std::lock_guard<std::mutex> guard(r->lock);
  try {
    r->noted.push_back(name);
  } catch (const std::bad_alloc&) {
    r->notelost = true;
  }
}

}  // namespace

int mboxrefresh_catchup(mboxrefresh* r) noexcept { return r != nullptr ? catchup(r, true) : 0; }

bool mboxrefresh_finish(mboxrefresh** p) noexcept {
  if (p == nullptr || *p == nullptr) return false;
  mboxrefresh* r = *p;
  mboxslot* s = r->slot;
  // Under the slot lock nothing moves: what is read now is final.
  catchup(r, false);
  const bool whole = !r->lost && !r->spoiled.load(std::memory_order_acquire);
  {
    std::unique_lock<slotdatalock> writing(s->datalock);
    // Spoiled only under datalock, so this look is the last word.
    if (whole && !r->spoiled.load(std::memory_order_acquire)) {
      std::swap(s->good, r->folders[0]);
      std::swap(s->spam, r->folders[1]);
    } else {
      writing.unlock();
      mboxrefresh_abandon(p);
      return false;
    }
    s->refreshing.store(nullptr, std::memory_order_release);
  }
  s->refreshcountdown.store(mboxslot_nextcountdown(s), std::memory_order_relaxed);
  // The old dictionaries are released outside the lock: readers wait only
  // for the exchange.
  mailcoll_destroy(&r->folders[0]);
  mailcoll_destroy(&r->folders[1]);
  delete r;
  *p = nullptr;
  mailcoll_releasefreed();
  return true;
}

void mboxrefresh_abandon(mboxrefresh** p) noexcept {
  if (p == nullptr || *p == nullptr) return;
  mboxrefresh* r = *p;
  {
    std::unique_lock<slotdatalock> writing(r->slot->datalock);
    r->slot->refreshing.store(nullptr, std::memory_order_release);
  }
  mailcoll_destroy(&r->folders[0]);
  mailcoll_destroy(&r->folders[1]);
  delete r;
  *p = nullptr;
  mailcoll_releasefreed();
}

void mboxrefresh_note(mboxrefresh* r, const char* name) noexcept {
  if (r == nullptr || name == nullptr) return;
  std::lock_guard<std::mutex> guard(r->lock);
  try {
    r->noted.emplace_back(name);
  } catch (const std::bad_alloc&) {
    r->notelost = true;
  }
}

void mboxrefresh_spoil(mboxrefresh* r) noexcept {
  if (r != nullptr) r->spoiled.store(true, std::memory_order_release);
}
