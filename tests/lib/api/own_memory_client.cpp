// A client process of a machine host that links ZarDll as an application
// does and runs one export whose record names this process's own memory
// (own_memory_exports.h), printing what it got in one line.
//   own_memory_client track <pan> <level> | scsi <first block> | live | optimise <volume folder>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/lib/api/own_memory_exports.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string what = argv[1];
    auto number = [&](int i) { return uint32_t(i < argc ? std::strtoul(argv[i], nullptr, 10) : 0); };
    ZAR_BOARD board = nullptr;
    const int32_t opened = ZarDcOpenEx(0, &board);
    if (opened != ZAR_OK) {
        std::printf("open %d\n", int(opened));
        return 1;
    }
    std::string line;
    if (what == "track") {
        line = ownmemory::SetTrackControl(board, number(2), number(3));
    } else if (what == "scsi") {
        line = ownmemory::ScsiRead(board, number(2));
    } else if (what == "live") {
        line = ownmemory::LiveExport(board);
    } else if (what == "optimise" && argc > 2) {
        line = ownmemory::Optimise(board, argv[2]);
    } else {
        line = "unknown " + what;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ZarDcClose(board);
    return 0;
}
