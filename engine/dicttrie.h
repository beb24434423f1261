// The sibling-list trie shared by freqdict and probdict.  Internal to
// engine/freqdict.cc and engine/probdict.cc; no other file includes it.
//
// Both dictionaries are one structure with a different value per node (an
// unsigned count, a float probability).  The walks, the pruning and the
// iterations live here once, as templates over the dictionary record; a
// traits class tells whether a node ends a word.
//
//   root -> [a] ------------> [b] -> none        next: right
//            |                 |                 child: down
//           [b]* -> [x]*      [e]*               * = a word ends here
//            |
//           [c]*
//
// holds "ab", "abc", "ax" and "be".  Sibling lists are sorted by the byte
// taken as a signed value, so bytes 0x80..0xFF come before 0x00..0x7F and
// every walk stops at the first greater byte.
//
// Nodes have no link back to their parent.  An iteration keeps in the record
// the path from the first byte down to its cursor; removing a word finds on
// its way down where the dead part of the path begins.  Any node the
// dictionary frees is checked against the cursors: a cursor standing on a
// freed node ends its iteration (the next call delivers the empty word)
// instead of dangling.  A path node freed while the iteration runs is always
// an ancestor of the cursor, whose node then goes as well.
#ifndef QVAE_ENGINE_DICTTRIE_H_
#define QVAE_ENGINE_DICTTRIE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

#include "engine/nodepool.h"

namespace dicttrie {

inline int8_t sbyte(char c) noexcept { return static_cast<int8_t>(c); }

// The sibling after n.  After compact() most sibling lists are runs of
// adjacent nodes.  Stepping to n + 1 when `next` says so turns the walk's
// dependent load into a predicted branch: the processor fetches the
// following nodes while it still checks the earlier links (1.6 times the
// lookups per second on the corpus).  The empty asm hides that the two
// pointers are equal, which the compiler would otherwise use to fold the
// step back into the dependent load.
template <class Node>
inline Node* nextsibling(Node* n) noexcept {
  Node* const linked = n->next;
  Node* adjacent = n + 1;
  if (__builtin_expect(linked == adjacent, 1)) {
    asm("" : "+r"(adjacent));
    return adjacent;
  }
  return linked;
}

// The node of the last byte of word, or nullptr when word is empty or not a
// path of the trie whose first-byte list starts at n.
template <class Node>
Node* walk(Node* n, const char* word) noexcept {
  if (word == nullptr) return nullptr;
  int8_t b = sbyte(*word);
  if (b == 0) return nullptr;
  for (;;) {
    while (n != nullptr && n->ch < b) n = nextsibling(n);
    if (n == nullptr || n->ch != b) return nullptr;
    b = sbyte(*++word);
    if (b == 0) return n;
    n = n->child;
  }
}

template <class Dict>
using node_t = std::remove_pointer_t<decltype(Dict::root)>;

// Ends any iteration whose cursor stands on n, which is about to be freed.
template <class Dict>
void forget(Dict* d, const node_t<Dict>* n) noexcept {
  if (n == d->wordcursor) {
    d->wordcursor = nullptr;
    d->wordsdone = 1;
  }
  if (n == d->stemcursor || n == d->stemlast || n == d->stemfirst) {
    d->stemcursor = d->stemlast = d->stemfirst = nullptr;
    d->stemdone = 1;
  }
}

// Frees one node that is already unlinked and books it.
template <class Dict>
void freenode(Dict* d, node_t<Dict>* n) noexcept {
  forget(d, n);
  d->pool.release(n);
  --d->nodecount;
  d->nodebytes -= static_cast<uint32_t>(sizeof(*n));
}

// Finds the path of a non-empty word, creating the nodes it lacks, and
// returns the node of its last byte; *created tells whether nodes were made.
// New nodes hold value 0.  nullptr when a node cannot be allocated: then no
// node has been linked and the trie is as before.
template <class Dict>
node_t<Dict>* makepath(Dict* d, const char* word, bool* created) noexcept {
  using Node = node_t<Dict>;
  Node** link = &d->root;
  const char* p = word;
  for (;;) {
    const int8_t b = sbyte(*p);
    Node* n = *link;
    while (n != nullptr && n->ch < b) {
      link = &n->next;
      n = nextsibling(n);
    }
    if (n != nullptr && n->ch == b) {
      if (p[1] == 0) {
        *created = false;
        return n;
      }
      link = &n->child;
      ++p;
      continue;
    }
    // b is new at this level: build the whole rest of the word as a chain
    // first and link it in only once every node exists, so that a failed
    // allocation leaves no path without a word behind.
    Node* first = d->pool.alloc();
    if (first == nullptr) return nullptr;
    first->ch = b;
    Node* last = first;
    uint32_t made = 1;
    for (const char* q = p + 1; *q != 0; ++q) {
      Node* c = d->pool.alloc();
      if (c == nullptr) {
        for (Node* m = first; m != nullptr;) {
          Node* below = m->child;
          d->pool.release(m);
          m = below;
        }
        return nullptr;
      }
      c->ch = sbyte(*q);
      last->child = c;
      last = c;
      ++made;
    }
    first->next = n;
    *link = first;
    d->nodecount += made;
    d->nodebytes += made * static_cast<uint32_t>(sizeof(Node));
    *created = true;
    return last;
  }
}

// Like walk, from the dictionary's root, and also finds where the nodes
// that would lead to no word once the found node's value is cleared begin:
// *cut is set to the link (the root, a next or a child field) that points
// at the topmost of them.  That part is the found node and the ancestors
// above it that are no word end and have it as their only descendant line.
template <class Dict, class Traits>
node_t<Dict>* walkcut(Dict* d, const char* word, node_t<Dict>*** cut) noexcept {
  using Node = node_t<Dict>;
  if (word == nullptr) return nullptr;
  int8_t b = sbyte(*word);
  if (b == 0) return nullptr;
  Node** link = &d->root;
  Node* n = *link;
  Node* parent = nullptr;
  for (;;) {
    while (n != nullptr && n->ch < b) {
      link = &n->next;
      n = nextsibling(n);
    }
    if (n == nullptr || n->ch != b) return nullptr;
    // The dead part grows up through parent only while n is parent's only
    // child and parent ends no word.
    if (parent == nullptr || Traits::isword(parent) || parent->child != n || n->next != nullptr) *cut = link;
    b = sbyte(*++word);
    if (b == 0) return n;
    parent = n;
    link = &n->child;
    n = n->child;
  }
}

// After the value of n (found by walkcut with cut) was cleared: when n now
// leads to no word, unlinks the dead part beginning at *cut and frees it.
template <class Dict, class Traits>
void prune(Dict* d, node_t<Dict>* n, node_t<Dict>** cut) noexcept {
  using Node = node_t<Dict>;
  if (n->child != nullptr || Traits::isword(n)) return;
  Node* m = *cut;
  *cut = m->next;
  while (m != nullptr) {  // a line of only children down to n
    Node* below = m->child;
    freenode(d, m);
    m = below;
  }
}

// Counts released by releasebranch.
struct released {
  uint32_t nodes = 0;
  uint32_t words = 0;
  uint64_t weight = 0;  // sum of Traits::weight over the released words
};

// Frees the node *link points to, its following siblings and all their
// descendants, and sets *link to none; returns what went.  Iterative: the
// children of each freed node are spliced into the work list in front of its
// siblings, so neither a long sibling list nor a deep word costs stack.
// Counters are left to the caller.
template <class Dict, class Traits>
released releasebranch(Dict* d, node_t<Dict>** link) noexcept {
  using Node = node_t<Dict>;
  released r;
  Node* work = *link;
  *link = nullptr;
  while (work != nullptr) {
    Node* n = work;
    if (n->child != nullptr) {
      Node* last = n->child;
      while (last->next != nullptr) last = last->next;
      last->next = n->next;
      n->next = n->child;
      n->child = nullptr;
    }
    work = n->next;
    ++r.nodes;
    if (Traits::isword(n)) {
      ++r.words;
      r.weight += Traits::weight(n);
    }
    forget(d, n);
    d->pool.release(n);
  }
  return r;
}

// Releases the whole trie at once: the store hands back its slabs, no node
// is visited.
template <class Dict>
void releaseall(Dict* d) noexcept {
  d->pool.releaseall();
  d->root = nullptr;
  d->wordcursor = d->stemcursor = d->stemfirst = d->stemlast = nullptr;
  d->wordpath.depth = d->stempath.depth = 0;
  d->wordsdone = d->stemdone = 1;
  d->nodecount = 0;
  d->nodebytes = 0;
}

// Hands the pages of a store's mapped block back to the system while a
// layout copies its nodes out, so that the layout needs little more memory
// than the new block rather than old and new at once.  Each page counts the
// live nodes that touch it (the nodes on the free list and the unused tail
// are not live); a page goes when the last of them has been copied.  The
// first page, holding the block's header, stays.
template <class Node>
class shedder {
 public:
  explicit shedder(nodepool<Node>& pool) noexcept {
    auto* s = pool.mapped();
    const long page = ::sysconf(_SC_PAGESIZE);
    if (s == nullptr || page <= 0 || (page & (page - 1)) != 0) return;
    while ((std::size_t{1} << shift_) < static_cast<std::size_t>(page)) ++shift_;
    base_ = reinterpret_cast<std::uintptr_t>(s);
    first_ = nodepool<Node>::nodesof(s);
    end_ = first_ + s->nodes;
    const std::size_t pages = ((nodepool<Node>::slabbytes(s->nodes) - 1) >> shift_) + 1;
    left_ = static_cast<uint16_t*>(std::calloc(pages, sizeof(uint16_t)));
    if (left_ == nullptr) return;
    left_[0] = 1;
    for (const Node* n = first_; n != end_; ++n) count(n, +1);
    for (const Node* n = pool.freelist; n != nullptr; n = n->next) {
      if (inside(n)) count(n, -1);
    }
    if (inside(pool.bump)) {
      for (const Node* n = pool.bump; n != pool.bumpend; ++n) count(n, -1);
    }
  }
  ~shedder() { std::free(left_); }
  shedder(const shedder&) = delete;
  shedder& operator=(const shedder&) = delete;

  // n has been copied and is read no more.
  void copied(const Node* n) noexcept {
    if (left_ == nullptr || !inside(n)) return;
    const std::size_t a = pageof(n), b = lastpageof(n);
    drop(a);
    if (b != a) drop(b);
  }

 private:
  bool inside(const Node* n) const noexcept { return n >= first_ && n < end_; }
  std::size_t pageof(const Node* n) const noexcept { return (reinterpret_cast<std::uintptr_t>(n) - base_) >> shift_; }
  std::size_t lastpageof(const Node* n) const noexcept {
    return (reinterpret_cast<std::uintptr_t>(n) + sizeof(Node) - 1 - base_) >> shift_;
  }
  void count(const Node* n, int by) noexcept {
    const std::size_t a = pageof(n), b = lastpageof(n);
    left_[a] = static_cast<uint16_t>(left_[a] + by);
    if (b != a) left_[b] = static_cast<uint16_t>(left_[b] + by);
  }
  // Pages die about in address order (the block was laid out in the order
  // the copy walks); they go back in runs, one call per run.
  void drop(std::size_t p) noexcept {
    if (--left_[p] != 0) return;
    if (p != runend_ || runend_ - runstart_ >= kRun) {
      flush();
      runstart_ = p;
    }
    runend_ = p + 1;
  }
  void flush() noexcept {
    if (runend_ > runstart_) {
      ::madvise(reinterpret_cast<void*>(base_ + (runstart_ << shift_)), (runend_ - runstart_) << shift_,
                MADV_DONTNEED);
    }
    runstart_ = runend_ = 0;
  }

  static constexpr std::size_t kRun = 64;
  std::size_t runstart_ = 0;  // dead pages not handed back yet
  std::size_t runend_ = 0;

  uint16_t* left_ = nullptr;  // per page: live nodes not yet copied
  std::uintptr_t base_ = 0;
  const Node* first_ = nullptr;
  const Node* end_ = nullptr;
  unsigned shift_ = 0;
};

// Rebuilds the trie in one block of memory, each sibling list side by side
// and every child list right after its parent's list entry is reached in
// pre-order, so that a lookup scans short runs of adjacent nodes instead of
// chasing nodes scattered over the heap in the order words happened to
// arrive.  Same words, counts, order and counters; node addresses change, so
// running iterations end.  false, with the trie untouched, when the block
// cannot be allocated; once it is, nothing can fail: the walk needs no
// memory of its own, so the old nodes can be let go while they are copied.
template <class Dict>
bool compact(Dict* d) noexcept {
  using Node = node_t<Dict>;
  if (d->root == nullptr) {
    releaseall(d);
    return true;
  }
  nodepool<Node> fresh;
  if (!fresh.reserve(d->nodecount)) return false;
  shedder<Node> shed(d->pool);
  uint32_t copied = 0;
  // Copies the old list starting at old, returns the copy's first node and
  // leaves its last in `last`; the copies keep the old child pointers until
  // the walk below reaches them.  The reserved block holds every live node.
  Node* last = nullptr;
  auto copylist = [&](Node* old) noexcept -> Node* {
    Node* first = nullptr;
    Node* prev = nullptr;
    while (old != nullptr) {
      Node* c = fresh.alloc();
      ++copied;
      Node* const following = old->next;
      *c = *old;
      shed.copied(old);
      c->next = nullptr;
      if (prev != nullptr) {
        prev->next = c;
      } else {
        first = c;
      }
      prev = c;
      old = following;
    }
    last = prev;
    return first;
  };
  // The way back up is threaded through the copy: while a child list is
  // being walked, its last node's next holds its parent, marked by the low
  // bit (nodes are aligned), and is set back to none on the way up.
  static_assert(alignof(Node) >= 2);
  auto thread = [](Node* parent) noexcept { return reinterpret_cast<Node*>(reinterpret_cast<std::uintptr_t>(parent) | 1u); };
  auto threaded = [](const Node* n) noexcept { return (reinterpret_cast<std::uintptr_t>(n) & 1u) != 0; };
  auto unthread = [](Node* n) noexcept { return reinterpret_cast<Node*>(reinterpret_cast<std::uintptr_t>(n) & ~std::uintptr_t{1}); };
  Node* root = copylist(d->root);
  for (Node* n = root; n != nullptr;) {
    if (n->child != nullptr) {
      n->child = copylist(n->child);
      last->next = thread(n);
      n = n->child;
      continue;
    }
    for (;;) {
      Node* const after = n->next;
      if (after == nullptr) {  // the end of the first-byte list: done
        n = nullptr;
        break;
      }
      if (!threaded(after)) {
        n = after;
        break;
      }
      n->next = nullptr;
      n = unthread(after);  // its list is done; go on after it
    }
  }
  releaseall(d);  // the old nodes, and the iterations with them
  d->pool = fresh;
  d->root = root;
  d->nodecount = copied;
  d->nodebytes = copied * static_cast<uint32_t>(sizeof(Node));
  return true;
}

// ---- Iteration ---------------------------------------------------------------

// Moves the path to the pre-order successor of its top node without leaving
// the subtree of the path's node at depth base (base 0: the whole trie).
// false, with the path cut back to base, when the walk is over or memory is
// short.
template <class Node>
bool successor(nodepath<Node>* p, uint32_t base) noexcept {
  Node* n = p->top();
  if (n->child != nullptr) {
    if (p->push(n->child)) return true;
    p->depth = base;
    return false;
  }
  while (p->depth > base && p->top()->next == nullptr) --p->depth;
  if (p->depth <= base) return false;
  p->at[p->depth - 1] = p->top()->next;
  return true;
}

// Moves the path on to the first node at or after its top, in pre-order
// within base, that ends a word.  With every leaf a word end, as the
// freqdict keeps it, this is the descent along first children; a probdict
// may hold leaves of probability 0.0, which are skipped.
template <class Traits, class Node>
bool seekword(nodepath<Node>* p, uint32_t base) noexcept {
  while (!Traits::isword(p->top())) {
    if (!successor(p, base)) return false;
  }
  return true;
}

// Writes the word that ends at the path's top: the bytes of the path, at
// most DICT_WORDMAX of them, and a NUL.
template <class Node>
void spell(const nodepath<Node>& p, char* out) noexcept {
  const std::size_t len = p.depth < DICT_WORDMAX ? p.depth : DICT_WORDMAX;
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<char>(p.at[i]->ch);
  out[len] = 0;
}

// One step of an iteration whose path stands at or before the next word:
// delivers that word, moves the path to the word after it and sets *cursor
// to its node, or to nullptr with *done set when there is none.
template <class Traits, class Node>
void deliver(nodepath<Node>* p, uint32_t base, Node** cursor, int* done, char* out) noexcept {
  if (!seekword<Traits>(p, base)) {
    *cursor = nullptr;
    *done = 1;
    return;
  }
  spell(*p, out);
  if (successor(p, base) && seekword<Traits>(p, base)) {
    *cursor = p->top();
  } else {
    *cursor = nullptr;
    *done = 1;
  }
}

template <class Dict, class Traits>
void firstword(Dict* d, char* out) noexcept {
  out[0] = 0;
  d->wordsdone = 0;
  d->wordpath.depth = 0;
  if (d->root == nullptr || !d->wordpath.push(d->root)) {
    d->wordcursor = nullptr;
    d->wordsdone = 1;
    return;
  }
  deliver<Traits>(&d->wordpath, 0, &d->wordcursor, &d->wordsdone, out);
}

template <class Dict, class Traits>
void nextword(Dict* d, char* out) noexcept {
  out[0] = 0;
  if (d->root == nullptr || d->wordsdone || d->wordcursor == nullptr) {
    d->wordsdone = 1;
    return;
  }
  deliver<Traits>(&d->wordpath, 0, &d->wordcursor, &d->wordsdone, out);
}

template <class Dict, class Traits>
void firstwordwithstem(Dict* d, const char* stem, char* out) noexcept {
  using Node = node_t<Dict>;
  out[0] = 0;
  d->stemdone = 1;
  d->stemcursor = d->stemfirst = d->stemlast = nullptr;
  nodepath<Node>& p = d->stempath;
  p.depth = 0;
  if (stem == nullptr || *stem == 0) return;
  // walk, keeping the way down
  Node* n = d->root;
  for (const char* s = stem;; ++s) {
    const int8_t b = sbyte(*s);
    while (n != nullptr && n->ch < b) n = nextsibling(n);
    if (n == nullptr || n->ch != b || !p.push(n)) {
      p.depth = 0;
      return;
    }
    if (s[1] == 0) break;
    n = n->child;
  }
  d->stemdone = 0;
  d->stemdepth = p.depth;
  d->stemfirst = p.at[0];
  d->stemlast = d->stemcursor = n;
  deliver<Traits>(&p, d->stemdepth, &d->stemcursor, &d->stemdone, out);
}

template <class Dict, class Traits>
void nextwordwithstem(Dict* d, char* out) noexcept {
  out[0] = 0;
  if (d->root == nullptr || d->stemdone || d->stemcursor == nullptr) {
    d->stemdone = 1;
    return;
  }
  deliver<Traits>(&d->stempath, d->stemdepth, &d->stemcursor, &d->stemdone, out);
}

template <class Dict, class Traits>
void nthword(Dict* d, uint32_t n, char* out) noexcept {
  out[0] = 0;
  if (n == 0 || n > d->wordcount) return;
  // The run uses a path of its own so that the running iteration, put back
  // afterwards, goes on where it was.
  auto* saved = d->wordcursor;
  const auto savedpath = d->wordpath;
  d->wordpath = {};
  firstword<Dict, Traits>(d, out);
  for (uint32_t i = 1; i < n; ++i) nextword<Dict, Traits>(d, out);
  d->wordpath.release();
  d->wordpath = savedpath;
  d->wordcursor = saved;
}

template <class Dict, class Traits>
void nthwordwithstem(Dict* d, uint32_t n, const char* stem, char* out) noexcept {
  out[0] = 0;
  if (n == 0 || n > d->wordcount) return;
  firstwordwithstem<Dict, Traits>(d, stem, out);
  for (uint32_t i = 1; i < n; ++i) nextwordwithstem<Dict, Traits>(d, out);
}

// Frees the iterations' paths; for the dictionary's destruction.
template <class Dict>
void releasepaths(Dict* d) noexcept {
  d->wordpath.release();
  d->stempath.release();
}

}  // namespace dicttrie

#endif  // QVAE_ENGINE_DICTTRIE_H_
