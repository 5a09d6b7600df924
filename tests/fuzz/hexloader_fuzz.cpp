// Any byte sequence as a HEX file: the loader must never read or write
// outside the token or the image, and must close the file.
#include "jobs/hex_loader.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exactly-sized heap image, so any stray access trips the sanitizer;
    // kept across inputs because allocating it dominates the run time.
    static std::vector<unsigned char> image(IMAGE_SIZE, 0xFF);
    std::vector<char> text(data, data + size);
    FILE *file = size ? fmemopen(text.data(), size, "r") : fopen("/dev/null", "r");
    if (!file)
        return 0;
    // Every other input with the line table, so its bookkeeping is covered too.
    static HexLineTable lines;
    HexLineTable *table = size % 2 ? &lines : nullptr;
    unsigned highest = 0;
    HexFileError error{};
    const int result = loadHexImage(file, image.data(), &highest, &error, table);
    if (table && table->overlap.earlierLine != 0 &&
        (table->overlap.address >= table->lineOf.size() || table->overlap.bytes == 0 ||
         table->overlap.earlierLine > table->overlap.laterLine ||
         table->lineOf[table->overlap.address] < table->overlap.laterLine))
        abort();
    if (result == HEX_LOAD_OK) {
        if (highest == 0 || highest > IMAGE_SIZE || (table && table->lineOf.size() != highest))
            abort();
    } else if (result == HEX_LOAD_FILE_ERROR) {
        if (error.line < 0 || memchr(error.reason, '\0', sizeof error.reason) == nullptr ||
            error.reason[0] == '\0')
            abort();
    } else {
        abort();
    }
    return 0;
}
