// Replays fuzz inputs without libFuzzer: every file named on the command line,
// and every regular file in each folder named there, goes once through the
// fuzz target, in name order. Used by the main build's test suite (so the
// seed corpus and every input that once crashed the library run under each
// sanitizer build) and by scripts/fuzz.sh.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        std::fprintf(stderr, "cannot read %s\n", file.string().c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::printf("replaying %s (%zu bytes)\n", file.filename().string().c_str(), bytes.size());
    std::fflush(stdout);
    (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                // Dot files (a keep-file of an empty folder) are not inputs.
                if (entry.is_regular_file() && entry.path().filename().string().rfind('.', 0) != 0) {
                    files.push_back(entry.path());
                }
            }
        } else if (std::filesystem::exists(path, error)) {
            files.push_back(path);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    std::sort(files.begin(), files.end());
    int replayed = 0;
    for (const auto& file : files) {
        if (!replay(file)) {
            return 2;
        }
        ++replayed;
    }
    std::printf("replayed %d inputs, every promise kept\n", replayed);
    return 0;
}
