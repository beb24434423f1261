// mboxrefresh: a rebuild of a mailbox's counts from its folders beside the
// live ones, while the mailbox goes on serving, and their exchange.
//
//   begin    (slot lock held) from here on, every save and correction of
//            the slot is noted by the name of its file
//   build    (no lock) the new collections from the folders, trimmed as a
//            load trims them, each counted file's name remembered
//   catchup  (no lock) the noted names made right in the new collections,
//            as many times as wanted: each pass takes what was noted since
//   finish   (slot lock held) the last noted names made right, then the new
//            collections exchanged for the live ones under `datalock`
//
// Making a name right: the new collections count each noted mail where its
// file lies on disk now (good, spam, or nowhere), whatever they counted it
// as before.  The build may or may not have seen a file that was saved or
// moved while it listed the folder, and a correction may move a file the
// build has or has not read yet; every such file is noted, and is counted
// by where it is, once.  Under the slot lock no save or correction is under
// way, so after the finish the counts are those of a load of the folders as
// they are then (with the build's trimming).  The work under the lock is
// that of the names noted since the last catchup, not of the mailbox.
//
// A synchronous rebuild of the slot (mboxslot_refresh) while a refresh is
// under way spoils it: finish then leaves the live collections alone.
//
// Ownership: the record owns its collections until they are exchanged, and
// then the old ones, which it frees.  Threads: one refresher per slot
// runs begin..finish; the slot's connections only note (slot.cc).
#ifndef QVAE_ENGINE_REFRESH_H_
#define QVAE_ENGINE_REFRESH_H_

#include "engine/slot.h"

struct mboxrefresh;

// Starts a refresh of slot s (in use) trimmed to `quota` and the slot's
// settings' keepnewest, noting from now on.  The caller holds the slot
// lock.  nullptr when memory is short or a refresh of s is under way.
mboxrefresh* mboxrefresh_begin(mboxslot* s, int quota) noexcept;

// Builds the new collections from the folders.  Takes no lock.
void mboxrefresh_build(mboxrefresh* r) noexcept;

// Makes the names noted so far right in the new collections.  Takes no
// lock.  How many names it took.
int mboxrefresh_catchup(mboxrefresh* r) noexcept;

// The caller holds the slot lock: catches up with the last names, exchanges
// the collections (under datalock) and draws the slot's next countdown, then
// frees the old collections and the record and hands their memory back to
// the system (mailcoll_releasefreed); *r becomes nullptr.  false when
// the refresh was spoiled or ran out of memory (the live collections stay).
bool mboxrefresh_finish(mboxrefresh** r) noexcept;

// Gives the refresh up: noting stops, the new collections and the record
// are freed, the live ones stay; *r becomes nullptr.
void mboxrefresh_abandon(mboxrefresh** r) noexcept;

// For slot.cc: the slot's change to saved mail `name` while a refresh is
// under way.  The caller holds the slot's datalock exclusively.
void mboxrefresh_note(mboxrefresh* r, const char* name) noexcept;
// For slot.cc: the slot was rebuilt under the refresher's feet.
void mboxrefresh_spoil(mboxrefresh* r) noexcept;

#endif  // QVAE_ENGINE_REFRESH_H_
