// Where no fuzzing engine is built (the compiler is not clang), a fuzz
// target is this program: it runs the target's entry point once over every
// file named, or every file in a folder named (its seed corpus, or inputs a
// fuzzer found), and ends with 0 when each returned. A reader's fault
// shows as the program's crash, or with UBSan/ASan as their report.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Run(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, so a read past its end is one
    // past an allocation, as under the fuzzer.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? nullptr : input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t run = 0, unread = 0;
    const auto one = [&](const std::filesystem::path& file) { ++(Run(file) ? run : unread); };
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path named(argv[i]);
        std::error_code error;
        if (std::filesystem::is_directory(named, error)) {
            std::vector<std::filesystem::path> files;
            std::filesystem::directory_iterator entries(named, error), end;
            for (; !error && entries != end; entries.increment(error))
                if (entries->is_regular_file()) files.push_back(entries->path());
            if (error) {
                std::fprintf(stderr, "cannot list %s: %s\n", named.c_str(), error.message().c_str());
                ++unread;
                continue;
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) one(file);
        } else {
            one(named);
        }
    }
    // An input that could not be read was not run: a run that read none of
    // what it was given proves nothing and fails.
    if (unread > 0) {
        std::printf("%zu inputs run, %zu could not be read\n", run, unread);
        return 1;
    }
    if (run == 0) {
        std::printf("no input run: %s\n",
                    argc > 1 ? "the folders named hold no file" : "name files or folders of inputs");
        return 1;
    }
    std::printf("%zu inputs run\n", run);
    return 0;
}
