// Node store of the word dictionaries (freqdict, probdict).
//
// A dictionary allocates its trie nodes from slabs it owns instead of one
// heap block per node: a node is 24 bytes, and a heap block for it costs 32
// plus an allocator call on every new word.  A corpus holds hundreds of
// thousands of nodes, and a message's word set is built and dropped for every
// mail, so the store saves a quarter of the memory and nearly every
// allocation.  Blocks of a megabyte and more (what a layout reserves) are
// mapped from the system directly, so that freeing one always gives its
// memory back.
//
// Released nodes go to a free list (linked through their `next` field) and
// are reused by the next allocation; the slabs themselves are returned only
// by `releaseall`, which the dictionaries call when their whole trie goes.
//
// Ownership: the store belongs to one dictionary record and is only touched
// through that dictionary's operations; it has no lock (the dictionary has
// none either).
#ifndef QVAE_ENGINE_NODEPOOL_H_
#define QVAE_ENGINE_NODEPOOL_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

// Longest word the dictionary iterations deliver whole: the tokenizer's
// longest word.  Output buffers of the query operations hold DICT_WORDMAX + 1
// bytes.  A longer word added by another caller is delivered as its first
// DICT_WORDMAX bytes.
inline constexpr std::size_t DICT_WORDMAX = 256;

template <class Node>
struct nodepool {
  // Slabs are chained through a header in front of their nodes.
  struct slabhead {
    slabhead* prev;
    std::size_t nodes;
  };
  static_assert(sizeof(slabhead) % alignof(Node) == 0);

  // The first slab is small (a message's word set is often a few hundred
  // nodes); each further one doubles up to a cap that keeps every slab well
  // inside the allocator's ordinary heap.
  static constexpr std::size_t firstslab = 64;
  static constexpr std::size_t maxslab = 2048;

  slabhead* slabs = nullptr;
  Node* freelist = nullptr;
  Node* bump = nullptr;
  Node* bumpend = nullptr;

  // A node with every field 0 / none, or nullptr when memory is short.
  Node* alloc() noexcept {
    Node* n;
    if (freelist != nullptr) {
      n = freelist;
      freelist = n->next;
    } else {
      if (bump == bumpend && !grow(nextslab())) return nullptr;
      n = bump++;
    }
    return new (n) Node{};
  }

  // Returns a node to the free list; n must come from alloc() of this store.
  void release(Node* n) noexcept {
    n->next = freelist;
    freelist = n;
  }

  // Makes the next n allocations come from one new slab, side by side, as
  // long as nothing is released in between.  false when memory is short.
  bool reserve(std::size_t n) noexcept { return grow(n); }

  // The store's block mapped from the system (a layout reserves one), or
  // nullptr; its nodes run from nodesof(s) for s->nodes nodes.
  slabhead* mapped() const noexcept {
    for (slabhead* s = slabs; s != nullptr; s = s->prev) {
      if (slabbytes(s->nodes) >= mapfrom) return s;
    }
    return nullptr;
  }
  static Node* nodesof(slabhead* s) noexcept {
    return reinterpret_cast<Node*>(reinterpret_cast<unsigned char*>(s) + sizeof(slabhead));
  }
  static std::size_t slabbytes(std::size_t n) noexcept { return sizeof(slabhead) + n * sizeof(Node); }

  // Frees every slab; every node of the store is gone afterwards.
  void releaseall() noexcept {
    while (slabs != nullptr) {
      slabhead* prev = slabs->prev;
      const std::size_t bytes = slabbytes(slabs->nodes);
      if (bytes >= mapfrom) {
        ::munmap(slabs, bytes);
      } else {
        std::free(slabs);
      }
      slabs = prev;
    }
    freelist = bump = bumpend = nullptr;
  }

 private:
  std::size_t nextslab() const noexcept {
    const std::size_t n = slabs == nullptr ? firstslab : slabs->nodes * 2;
    return n > maxslab ? maxslab : n;
  }

  // A block this large (the one a dictionary's layout reserves) is mapped
  // from the system directly and unmapped when it goes.  Left to malloc, it
  // would come from the heap once malloc's own threshold has risen past it
  // (glibc raises it each time a mapped block is freed), and the next
  // layout would leave a hole of that size resident there.
  static constexpr std::size_t mapfrom = std::size_t{1} << 20;

  bool grow(std::size_t n) noexcept {
    if (n == 0 || n > (SIZE_MAX - sizeof(slabhead)) / sizeof(Node)) return false;
    const std::size_t bytes = slabbytes(n);
    void* mem;
    if (bytes >= mapfrom) {
      mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mem == MAP_FAILED) return false;
    } else {
      mem = std::malloc(bytes);
      if (mem == nullptr) return false;
    }
    auto* head = static_cast<slabhead*>(mem);
    head->prev = slabs;
    head->nodes = n;
    slabs = head;
    bump = reinterpret_cast<Node*>(static_cast<unsigned char*>(mem) + sizeof(slabhead));
    bumpend = bump + n;
    return true;
  }
};

// The nodes from a first-byte node down to one deeper node, one per depth:
// nodes keep no link to their parent (it would add a third to their size),
// so whatever has to climb back up (the iterations, the layout) keeps the
// way down here.  Grows on the heap as deep as the deepest word; a word has
// no length limit.
template <class Node>
struct nodepath {
  Node** at = nullptr;
  uint32_t depth = 0;
  uint32_t cap = 0;

  Node* top() const noexcept { return at[depth - 1]; }

  // false when memory is short; the path is then unchanged.
  bool push(Node* n) noexcept {
    if (depth == cap) {
      const uint32_t want = cap == 0 ? 64 : cap * 2;
      if (want < cap) return false;
      void* mem = std::realloc(at, sizeof(Node*) * want);
      if (mem == nullptr) return false;
      at = static_cast<Node**>(mem);
      cap = want;
    }
    at[depth++] = n;
    return true;
  }

  void release() noexcept {
    std::free(at);
    at = nullptr;
    depth = cap = 0;
  }
};

#endif  // QVAE_ENGINE_NODEPOOL_H_
