// libFuzzer target: the mail-aware reading of any bytes as a mail.
// Built and run by scripts/fuzz-mimewords.sh (clang, with AddressSanitizer
// and UBSan); the seeds are tests/mail/data/fuzz-seeds. Every word handed
// to the sink must lie within the word bounds the reading promises, a
// reading must never crash, leak or take more than linear time (the script
// runs with a per-input time limit), and the direct reading must give
// exactly the parser's words wherever it takes a mail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
  const std::string_view mail(reinterpret_cast<const char*>(data), size);
  mimewords_options parsed;
  parsed.direct = false;
  if (mimewords(mail, mimewords_options{}) != mimewords(mail, parsed)) std::abort();
  return 0;
}
