// FILE_CONTEXT: one open still-image file of the media drive, named to the
// driver by its id, with the clip it stands for (opened on first use) and
// per type and frame the rendered and the written image file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "include/zarfs.h"
#include "outside/pixosys/pixosys_io.h"
#include "service/zar_service.h"

namespace zarsvc {

struct BufferDeleter {
    void operator()(pixosys::MemIOBuffer* b) const { pixosys::DestroyMemIOBuffer(b); }
};
using Buffer = std::unique_ptr<pixosys::MemIOBuffer, BufferDeleter>;

struct FrameSlot {
    Buffer rendered;
    Buffer written;
};

struct FileContext {
    uint32_t boardIndex = 0;
    uint32_t growthStep = 0x10000;
    uint32_t id = 0;
    std::u16string path;
    std::string ansiPath;
    uint32_t fillItem = 0, keyItem = 0;
    bool hasKey = false, isHd = false, hdKey = false;
    uint32_t hdCode = 0;
    uint32_t clipStandard = 0;  // 0: not known
    uint32_t frameCount = 0;
    ZAR_FILE_INFO fileInfo{};
    std::vector<std::vector<FrameSlot>> slots;  // [type - 1][frame]

    ~FileContext();
    // The slot of a type 1 ... 11 and a frame below the frame count.
    FrameSlot* Slot(uint32_t typeId, uint32_t frame);
};

// A name in the ANSI code page, as the library's clip calls take it; empty
// when it does not convert.
std::string ToAnsi(const std::u16string& wide);
// The clip of the context opened (file entry, fill and key items, frame
// count): 0 or the failing call's result.
int32_t OpenClipOfContext(FileContext* context);
// Width and height of the context's picture on this board.
void PictureSize(const FileContext& context, uint32_t boardLines, int* width, int* height);
// The type table's capacity for the clip, or the length measured at start-up
// where the format writes more; 0 when the table has none.
uint32_t TypeCapacity(const FileContext& context, uint32_t typeId, uint32_t boardStandard);
// The longest file a writer may make of the type: the board's own frame for
// ".YUV" and ".RAW" (only a whole frame imports), for a picture format
// twice the largest picture it holds at this board's sizes (a picture of
// another size is centred, and a compressed form may be longer than the
// plain one); 0 when the table has none.
uint64_t WrittenFileLimit(const FileContext& context, uint32_t typeId, uint32_t boardStandard);
// Makes sure the frame's image file exists; 'data' the bytes from 'offset'
// on and 'length' how many (at most the asked). 0 or a failure code.
int32_t RenderFrame(FileContext* context, uint32_t typeId, uint64_t offset, uint32_t* length, uint32_t frame,
                    const uint8_t** data);
// Where the next written bytes go and how many are taken; -1 when none can be.
int32_t PrepareWrite(FileContext* context, uint32_t typeId, uint64_t offset, uint32_t* length, uint32_t frame,
                     uint8_t** destination);
// The picture black and opaque with one line of text in rows 40 to 55.
void DrawPlacard(pixosys::Image* picture, const char* text, uint32_t colour);

}  // namespace zarsvc
