// Runs a fuzz target's entry point over saved inputs, without libFuzzer, so that the seed
// corpus replays as a regression test in every build (gcc, sanitizers, mingw under wine).
//
//   replay_<target> PATH...
//
// A folder stands for every regular file below it, a file for itself. An input that breaks
// an invariant traps or aborts, as it would under the fuzzer. Finding no input at all is a
// failure too: a wrong folder must not pass as an empty corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& path, std::vector<fs::path>& inputs) {
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        inputs.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, error)) {
        std::fprintf(stderr, "replay: no such file or folder: %s\n", path.string().c_str());
        return false;
    }
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error)) found.push_back(it->path());
    }
    if (error) {
        std::fprintf(stderr, "replay: cannot read %s: %s\n", path.string().c_str(), error.message().c_str());
        return false;
    }
    // A fixed order, so that a failure names the same input on every run.
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

bool readAll(const fs::path& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(fs::path(argv[i]), inputs)) return 1;
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    std::vector<uint8_t> bytes;
    for (const fs::path& input : inputs) {
        if (!readAll(input, bytes)) {
            std::fprintf(stderr, "replay: cannot read %s\n", input.string().c_str());
            return 1;
        }
        // Named before the run: if the target crashes, the last line names the input.
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", input.string().c_str(), bytes.size());
        std::fflush(stderr);
        // A block of exactly the input's size, so that ASan sees a read past its end; an
        // empty input still gets a non-null pointer, as under libFuzzer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    }
    std::printf("replay: %zu inputs ok\n", inputs.size());
    return 0;
}
