// A fuzz target without libFuzzer: runs LLVMFuzzerTestOneInput over every
// file of the folders (or the files) named on the command line, so the
// plain and the sanitizer builds check again what the fuzzer has found.
// A failure aborts inside the target, as it would under the fuzzer; a folder
// that holds no input is an error, so a lost corpus does not pass unseen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path &place)
{
    std::vector<std::filesystem::path> inputs;
    std::error_code error;
    if (!std::filesystem::is_directory(place, error)) {
        inputs.push_back(place);
        return inputs;
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(place, error))
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER-OR-FILE...\n", argv[0]);
        return 2;
    }
    for (int k = 1; k < argc; ++k) {
        const std::vector<std::filesystem::path> inputs = inputsOf(argv[k]);
        if (inputs.empty()) {
            std::fprintf(stderr, "%s: no inputs\n", argv[k]);
            return 1;
        }
        for (const std::filesystem::path &input : inputs) {
            std::ifstream in(input, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "%s: cannot be read\n", input.c_str());
                return 1;
            }
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
            // libFuzzer hands the target a buffer of exactly the input's size,
            // never a null pointer (new[] of 0 bytes is not null either).
            const std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), data.get());
            LLVMFuzzerTestOneInput(data.get(), bytes.size());
        }
        std::printf("%s: %zu inputs\n", argv[k], inputs.size());
    }
    return 0;
}
