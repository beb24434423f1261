// The mailbox loader: at start-up, fills the slot table from the mailbox
// directories under the root, places the shared "common" mailbox at index 0
// and links every other loaded slot to it.
//
// Runs once, on a detached thread of its own, while the main thread already
// accepts clients; each mailbox serves as soon as its own load is done. Connections consult `loaderfinished`
// to tell a mailbox that is still loading from one that has no slot.
#ifndef QVAE_SERVER_LOADER_THREAD_H_
#define QVAE_SERVER_LOADER_THREAD_H_

#include <atomic>

struct mboxslot;

// 0 until the loader has run to its end, 1 afterwards; never goes back.
// Release/acquire: a reader that sees 1 also sees every slot the loader filled.
extern std::atomic<int> loaderfinished;

// Thread entry; the argument is ignored. Loads every mailbox directory under
// PATH (as many as the slot table holds) into the slot table, on LOADTHREADS
// threads (this one and helpers it joins), then sets `loaderfinished`.
void* doloadslot(void* arg);

// Removes the temporaries ".saving-*" that saves cut off by a crash left in
// the directory of the mailbox slot `s` holds (its settings' root + its
// name). The caller holds the slot lock, so no save of its own is under way.
// Returns how many were removed.
int mailbox_removeleftovers(const mboxslot* s) noexcept;

#endif  // QVAE_SERVER_LOADER_THREAD_H_
