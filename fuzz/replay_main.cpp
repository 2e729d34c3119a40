// Replays fuzz inputs through the fuzz target without libFuzzer, so that any
// compiler and preset runs the kept corpus and regressions:
//   fuzz_replay <file or folder>...
// A folder stands for the files directly inside it, in name order (folders
// inside it are skipped). Prints one line per input as it starts, so a
// failure names its input; exits 0 when every input ran, 1 when one could
// not be read or none was given.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size);

namespace {

std::vector<std::string> InputsOf(const std::string& argument) {
  std::vector<std::string> inputs;
  std::error_code error;
  if (!std::filesystem::is_directory(argument, error)) {
    inputs.push_back(argument);
    return inputs;
  }
  for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
    std::error_code ignored;
    if (entry.is_regular_file(ignored)) inputs.push_back(entry.path().string());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  size_t ran = 0;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& input : InputsOf(argv[i])) {
      std::vector<uint8_t> bytes;
      if (!FuzzReadFile(input, &bytes)) {
        std::fprintf(stderr, "fuzz_replay: cannot read %s\n", input.c_str());
        status = 1;
        continue;
      }
      std::printf("%s (%zu bytes)\n", input.c_str(), bytes.size());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "fuzz_replay: no inputs\n");
    return 1;
  }
  std::printf("fuzz_replay: %zu inputs ran\n", ran);
  return status;
}
