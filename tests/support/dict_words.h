// Every word of a dictionary with its count, for tests that compare counts
// (a live collection against a fresh load).
#ifndef QVAE_TESTS_SUPPORT_DICT_WORDS_H_
#define QVAE_TESTS_SUPPORT_DICT_WORDS_H_

#include <cstdint>
#include <map>
#include <string>

#include "engine/freqdict.h"

namespace qvaetest {

using Counts = std::map<std::string, uint32_t>;

inline Counts Words(freqdict* d) {
  Counts out;
  char word[257];
  for (freqdict_queryfirstword(d, word); word[0] != '\0'; freqdict_querynextword(d, word)) {
    out[word] = freqdict_queryfrequency(d, word);
  }
  return out;
}

}  // namespace qvaetest

#endif  // QVAE_TESTS_SUPPORT_DICT_WORDS_H_
