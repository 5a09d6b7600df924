// Time to load a full 0xB8000-byte image from a HEX file of 16-byte records
// with extended segment address records, best of several runs: as a run loads
// it, with the table of lines that names overlapping records, and the whole
// summary that --info and the window show.
#include "jobs/bootloader_image.h"
#include "jobs/hex_loader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string fullImageHex()
{
    std::string text;
    // A data record is 44 characters with its newline. The 45th per record leaves ample room for
    // the few segment records and the end record, so the string does not grow while it is built.
    text.reserve(IMAGE_SIZE / 16 * 45);
    char line[64];
    unsigned value = 1;
    for (unsigned block = 0; block < IMAGE_SIZE / 16; ++block) {
        const unsigned address = block * 16;
        // Address 0 needs no segment record, as a HEX file starts with base 0.
        if (address % 0x10000 == 0 && address != 0) {
            const unsigned segment = address >> 4;
            // The 4 in the checksum is the count 2 plus the type 2. Segment 0x1000 gives 4 + 0x10
            // = 0x14 and a checksum of EC.
            snprintf(line, sizeof line, ":02000002%04X%02X\n", segment,
                     (256 - ((4 + (segment >> 8) + (segment & 0xFF)) & 0xFF)) & 0xFF);
            text += line;
        }
        const unsigned low = address & 0xFFFF;
        // Starts with the count and both address bytes; the record type is 0 and adds nothing.
        unsigned sum = 16 + (low >> 8) + (low & 0xFF);
        int used = snprintf(line, sizeof line, ":10%04X00", low);
        for (int k = 0; k < 16; ++k) {
            value = value * 1103515245u + 12345u;
            const unsigned byte = (value >> 16) & 0xFF;
            sum += byte;
            used += snprintf(line + used, sizeof line - size_t(used), "%02X", byte);
        }
        // The outer mask turns 256 into 00 when the sum's low byte is 0.
        snprintf(line + used, sizeof line - size_t(used), "%02X\n", (256 - (sum & 0xFF)) & 0xFF);
        text += line;
    }
    return text + ":00000001FF\n";
}

}  // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const std::string text = fullImageHex();
    const std::string file =
        (std::filesystem::temp_directory_path() /
         ("korvex-hexload-bench-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".hex"))
            .string();
    const char *path = file.c_str();
    FILE *out = fopen(path, "wb");
    if (!out) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);

    // Best of `runs` of one way of reading the file; < 0 when it fails.
    const auto best = [&](const char *what, const auto &load) {
        double fastest = 1e9;
        for (int run = 0; run < runs; ++run) {
            const auto start = std::chrono::steady_clock::now();
            if (!load()) {
                fprintf(stderr, "%s failed\n", what);
                return -1.0;
            }
            const auto stop = std::chrono::steady_clock::now();
            fastest =
                std::min(fastest, std::chrono::duration<double, std::milli>(stop - start).count());
        }
        return fastest;
    };
    std::vector<unsigned char> image(IMAGE_SIZE);
    HexLineTable lines;
    // The way of loading under test: a null `table` loads without the line table, any other fills
    // it. It returns true only if the loader succeeded and reached the end of the image; the bytes
    // themselves are not compared.
    const auto load = [&](HexLineTable *table) {
        // This refill is part of the measured time, as it happens inside the call that `best`
        // times.
        std::fill(image.begin(), image.end(), 0xFF);
        unsigned highest = 0;
        HexFileError error{};
        const int result = loadHexFile(path, image.data(), &highest, &error, table);
        // `highest` has to equal IMAGE_SIZE, one past the last address, so a file read only in
        // part is reported even when the loader returns HEX_LOAD_OK.
        if (result != HEX_LOAD_OK || highest != IMAGE_SIZE)
            fprintf(stderr, "load: %d, line %d: %s\n", result, error.line, error.reason);
        return result == HEX_LOAD_OK && highest == IMAGE_SIZE;
    };
    const double plain = best("load", [&] { return load(nullptr); });
    const double withLines = best("load with the line table", [&] { return load(&lines); });
    // The summary keeps its own data, so only its byte count is checked; `image` and `lines` are
    // not touched.
    const double summary = best("summary", [&] {
        HexImageSummary s;
        HexFileError error{};
        return summarizeHexFile(path, &s, &error) == HEX_LOAD_OK && s.dataBytes == IMAGE_SIZE;
    });
    // Removed before the results are looked at, so the file goes away after a failed measurement
    // too.
    remove(path);
    if (plain < 0 || withLines < 0 || summary < 0)
        return 1;
    printf("hexload: %zu-byte HEX file, 0x%X-byte image, best of %d: %.2f ms (goal <= 20 ms)\n",
           text.size(), unsigned(IMAGE_SIZE), runs, plain);
    printf("hexload: with the line table %.2f ms; the whole summary (--info) %.2f ms\n", withLines,
           summary);
    return 0;
}
