// libFuzzer target: the mail-aware reading of any bytes as a mail.
// Built and run by scripts/fuzz-mimewords.sh (clang, with AddressSanitizer
// and UBSan); the seeds are tests/mail/data/fuzz-seeds. Every word handed
// to the sink must lie within the word bounds the reading promises, and a
// reading must never crash, leak or take more than linear time (the script
// runs with a per-input time limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/buffer_scan.h"
#include "mail/mime_words.h"

namespace {

void sink(void* context, const char* word, std::size_t length) {
  // A word is never empty and never longer than the tokenizer's longest.
  if (word == nullptr || length == 0 || length > static_cast<std::size_t>(QVAE_WORD_SIZE)) std::abort();
  ++*static_cast<std::size_t*>(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::size_t words = 0;
  mimewords_source(nullptr, reinterpret_cast<const char*>(data), size, sink, &words);
  return 0;
}
