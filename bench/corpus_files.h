// The sample corpus the benchmarks read: every regular file of
// ../shared/corpus/ham, then of .../spam, each folder in name order, so that
// every benchmark sees the mails in the same order; QVAE_BENCH_CORPUS names
// another folder of that layout (../shared/corpus-b). Empty when the corpus
// is absent; the benchmarks then skip their corpus cases.
#ifndef QVAE_BENCH_CORPUS_FILES_H_
#define QVAE_BENCH_CORPUS_FILES_H_

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qvaebench {

inline std::vector<std::filesystem::path> corpus_files() {
  namespace fs = std::filesystem;
  const char* chosen = std::getenv("QVAE_BENCH_CORPUS");
  const fs::path root = chosen != nullptr && chosen[0] != '\0'
                            ? fs::path(chosen)
                            : fs::path(QVAE_SOURCE_DIR) / ".." / "shared" / "corpus";
  std::vector<fs::path> all;
  for (const char* folder : {"ham", "spam"}) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(root / folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    all.insert(all.end(), files.begin(), files.end());
  }
  return all;
}

}  // namespace qvaebench

#endif  // QVAE_BENCH_CORPUS_FILES_H_
