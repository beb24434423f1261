// slotclaim: finding the slot of a mailbox in the process-wide table `slot`
// (engine/slot.h) and claiming one for a mailbox no slot holds, by creating
// the mailbox (CRTE) or, on a root several daemons share (CLUSTER), by
// loading it on demand (MBOX).
//
// Every call that answers `ready` hands its slot over locked by the calling
// thread (mboxslot_lock): the caller selects it and is the one to unlock it.
// The calls log nothing; the connection turns each result into its reply and
// log line.
//
// Threads: any thread.  Claiming a slot (create, on demand) happens under
// one process-wide claim lock, so that two claims at once never take the same
// free slot, never make one directory twice and never load one mailbox into
// two slots.  Finding takes no lock beyond the slot's own.  Slot names are
// read only once `inuse` (or `pending`) has been seen set, as engine/slot.h
// requires.
#ifndef QVAE_ENGINE_CLAIM_H_
#define QVAE_ENGINE_CLAIM_H_

struct mboxslot;
struct serverlist;

enum class slotclaim_result {
  ready,     // *out is the mailbox's slot, locked by the calling thread, whole
  notfound,  // slotclaim_find: no slot holds the mailbox
  busy,      // the mailbox's slot is locked by another holder
  exists,    // slotclaim_create: the mailbox's directory is there already
  noslot,    // no free slot, or the free slot could not be locked
  failed,    // slotclaim_create: the directory could not be made (*err)
};

// The slots of a site of several daemons on one root (CLUSTER): the list of
// daemons and this one's index in it.  Tells which mailboxes loaded here on
// demand are another daemon's (`foreign`).
struct slotclaimsite {
  const serverlist* cluster;  // the site's daemons (CLUSTER)
  int self;                   // index of this daemon in `cluster`
};

// Finds the slot holding mailbox `name` (its encoded directory name; names
// compare byte for byte) and locks it.  A slot the loader has named `name`
// but not loaded yet (`pending`) is marked `wanted` on the way, so that the
// loader takes it next.  A parked slot that is found is loaded again from
// its folders with `quota` (mboxslot_unpark), and *unparked is set to true
// (else false).  ready with *out; busy; or notfound.  unparked may be null.
slotclaim_result slotclaim_find(const char* name, int quota, mboxslot** out, bool* unparked) noexcept;

// Creates the mailbox `name` whose directory is `dir` (root + name): claims
// a slot first (the slot that still holds that name, when the mailbox's
// directory was removed and is made again; else the first that holds no
// mailbox), then makes the directory and its two folders (mboxdir_create),
// then loads the slot with `quota`, or rebuilds the one that still held the
// name.  ready with *out; exists when the directory is there (also when it
// appeared meanwhile); busy when the slot still holding the name is locked;
// noslot; failed with *err set to the system's error (err may be null).
// Nothing is made without a slot, and no slot is taken without its
// directory.
slotclaim_result slotclaim_create(const char* name, const char* dir, int quota, mboxslot** out,
                                  int* err) noexcept;

// Loads the mailbox `name` of the shared root, which no slot held when the
// client asked: into the slot that holds it by now (busy when that one is
// locked; loaded again when it is parked), else into the first free slot
// that the loader has not named, which is then marked `foreign` when
// another daemon of `site` is first for the mailbox ("common" never is) and
// linked to the "common" slot at index 0.  ready with *out, or busy, or
// noslot.
slotclaim_result slotclaim_ondemand(const char* name, int quota, const slotclaimsite& site,
                                    mboxslot** out) noexcept;

#endif  // QVAE_ENGINE_CLAIM_H_
