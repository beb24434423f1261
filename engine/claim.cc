#include "engine/claim.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/mboxdir.h"
#include "engine/slot.h"
#include "lib/rendezvous.h"
#include "lib/util.h"

namespace {

// Two CRTE commands at the same moment must not take the same free slot,
// nor make one directory twice: finding the slot, claiming it and making the
// directories happen under this lock.  On-demand loads take it too, so that
// two clients asking at once load a mailbox once.
std::mutex g_claimlock;

}  // namespace

slotclaim_result slotclaim_find(const char* name, int quota, mboxslot** out, bool* unparked) noexcept {
  if (unparked != nullptr) *unparked = false;
  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    // A slot's name may be read only once it is in use: until then a
    // loader or a CRTE may be writing it. Names compare as the file system
    // compares directory names, byte for byte: one directory, one slot.
    if (s == nullptr) continue;
    if (!s->inuse.load(std::memory_order_acquire)) {
      // Named by the loader but not loaded yet: it is loaded next, and the
      // client asking again finds it.
      if (s->pending.load(std::memory_order_acquire) && std::strcmp(s->name, name) == 0) {
        s->wanted.store(1, std::memory_order_release);
      }
      continue;
    }
    if (std::strcmp(s->name, name) != 0) continue;
    // Mailboxes load under their slot's lock, so one still loading answers
    // busy here; a slot found is whole.
    if (!mboxslot_lock(s)) return slotclaim_result::busy;
    // Given back to its daemon, and asked for here again: that daemon is
    // away once more.
    if (s->parked.load(std::memory_order_acquire)) {
      mboxslot_unpark(s, quota);
      if (unparked != nullptr) *unparked = true;
    }
    *out = s;
    return slotclaim_result::ready;
  }
  return slotclaim_result::notfound;
}

slotclaim_result slotclaim_create(const char* name, const char* dir, int quota, mboxslot** out,
                                  int* err) noexcept {
  std::lock_guard<std::mutex> guard(g_claimlock);
  // Two CRTEs of one name can both have found no directory; the second to
  // get here finds the first one's.
  if (direxists(dir)) return slotclaim_result::exists;
  mboxslot* own = nullptr;
  mboxslot* empty = nullptr;
  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (s == nullptr) continue;
    if (!s->inuse.load(std::memory_order_acquire)) {
      if (empty == nullptr) empty = s;
    } else if (std::strcmp(s->name, name) == 0) {
      own = s;
      break;
    }
  }
  mboxslot* s = own != nullptr ? own : empty;
  if (s == nullptr) return slotclaim_result::noslot;
  if (!mboxslot_lock(s)) return own != nullptr ? slotclaim_result::busy : slotclaim_result::noslot;
  if (const int made = mboxdir_create(dir, err); made != MBOXDIR_CREATED) {
    mboxslot_unlock(s);
    return made == MBOXDIR_EXISTS ? slotclaim_result::exists : slotclaim_result::failed;
  }
  if (own != nullptr) {
    // Its counts came from the directory that is gone.
    mboxslot_refresh(s, quota);
  } else {
    mboxslot_load(s, name, quota);
  }
  *out = s;
  return slotclaim_result::ready;
}

slotclaim_result slotclaim_ondemand(const char* name, int quota, const slotclaimsite& site,
                                    mboxslot** out) noexcept {
  std::lock_guard<std::mutex> guard(g_claimlock);
  mboxslot* empty = nullptr;
  for (int i = 0; i < slot.size(); ++i) {
    mboxslot* s = slot[i].load(std::memory_order_acquire);
    if (s == nullptr) continue;
    if (!s->inuse.load(std::memory_order_acquire)) {
      if (empty == nullptr && !s->pending.load(std::memory_order_acquire)) empty = s;
      continue;
    }
    if (std::strcmp(s->name, name) != 0) continue;
    if (!mboxslot_lock(s)) return slotclaim_result::busy;
    if (s->parked.load(std::memory_order_acquire)) mboxslot_unpark(s, quota);
    *out = s;
    return slotclaim_result::ready;
  }
  if (empty == nullptr || !mboxslot_lock(empty)) return slotclaim_result::noslot;
  mboxslot_load(empty, name, quota);
  // "common" is every daemon's: never given back.
  const bool foreign = std::strcmp(name, "common") != 0 && rendezvous_first(site.cluster, name) != site.self;
  empty->foreign.store(foreign ? 1 : 0, std::memory_order_release);
  // Scored against "common" as the mailboxes the loader placed are.
  mboxslot* common = slot[0].load(std::memory_order_acquire);
  if (common != nullptr && common != empty && common->inuse.load(std::memory_order_acquire) &&
      std::strcmp(common->name, "common") == 0) {
    empty->common.store(common, std::memory_order_release);
  }
  *out = empty;
  return slotclaim_result::ready;
}
