// The ZIP package reader on arbitrary bytes.
#include "archive/package_archive.h"
#include "fuzz_extract.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wex::fuzz::initExtraction();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return wex::fuzz::fuzzExtraction(&wex::unzip, data, size);
}
