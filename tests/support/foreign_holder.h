// Holds a slot's lock on a thread of its own until released: the slot lock
// refuses its own holder too, so a test that wants a lock "held by someone
// else" must take it elsewhere.  The thread ends, letting the lock go, when
// the holder is destroyed.
#ifndef QVAE_TESTS_SUPPORT_FOREIGN_HOLDER_H_
#define QVAE_TESTS_SUPPORT_FOREIGN_HOLDER_H_

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/slot.h"

namespace qvaetest {

class ForeignHolder {
 public:
  explicit ForeignHolder(mboxslot* s) {
    thread_ = std::thread([this, s] {
      std::unique_lock<std::mutex> l(m_);
      took_ = mboxslot_lock(s) == 1;
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [this] { return release_; });
      if (took_) mboxslot_unlock(s);
    });
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return held_; });
  }
  ~ForeignHolder() {
    {
      std::lock_guard<std::mutex> l(m_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

  // True when the thread got the lock.
  bool took() const { return took_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool release_ = false;
  bool took_ = false;
  std::thread thread_;
};

}  // namespace qvaetest

#endif  // QVAE_TESTS_SUPPORT_FOREIGN_HOLDER_H_
