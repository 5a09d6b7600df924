// Time to read a full 0xB8000-byte image from a Motorola S-record file, an
// ELF file and a raw binary, file reading included, best of several runs.
#include "jobs/firmware_file.h"
#include "jobs/hex_loader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A linear congruential generator with the fixed seed 1, so each run reads the same image. The
// byte comes from bits 16 to 23 because the low bits of such a generator repeat after a short
// period.
std::vector<unsigned char> randomImage()
{
    std::vector<unsigned char> image(IMAGE_SIZE);
    unsigned value = 1;
    for (unsigned char &byte : image) {
        value = value * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(value >> 16);
    }
    return image;
}

// S3 records of 32 bytes, an S0 header and an S7 end.
std::string asSRecord(const std::vector<unsigned char> &image)
{
    // The header record has count 3 and address 0, so its checksum is 0xFF - 0x03 = 0xFC.
    std::string text = "S0030000FC\n";
    char line[128];
    for (size_t at = 0; at < image.size(); at += 32) {
        // The count covers four address bytes, 32 data bytes and the checksum: 37, written as 25
        // in hex.
        const unsigned count = 4 + 32 + 1;
        unsigned sum =
            count + ((at >> 24) & 0xFF) + ((at >> 16) & 0xFF) + ((at >> 8) & 0xFF) + (at & 0xFF);
        int used = snprintf(line, sizeof line, "S3%02X%08X", count, unsigned(at));
        for (size_t k = 0; k < 32; ++k) {
            // Reads a full 32 bytes from each start, so the image size must be a multiple of 32.
            sum += image[at + k];
            used += snprintf(line + used, sizeof line - size_t(used), "%02X", image[at + k]);
        }
        // The checksum is the ones' complement of the sum's low byte. A record at 0x20 with all
        // data zero would sum to 0x25 + 0x20 = 0x45 and end in BA.
        snprintf(line + used, sizeof line - size_t(used), "%02X\n", 0xFF - (sum & 0xFF));
        text += line;
    }
    return text + "S70500000000FA\n";
}

// Overwrites bytes in place, lowest first, so `out` must already reach past at + bytes. The value
// 40 in two bytes becomes 28 00.
void put(std::string &out, size_t at, uint32_t value, int bytes)
{
    for (int k = 0; k < bytes; ++k)
        out[at + size_t(k)] = char((value >> (8 * k)) & 0xFF);
}

// A 32-bit little-endian executable with one loadable segment at 0 and no
// section headers.
std::string asElf(const std::vector<unsigned char> &image)
{
    const size_t dataAt = 0x1000;
    // The headers take 52 + 32 = 84 bytes and the rest up to dataAt is padding. Fields that are
    // not put below stay zero, among them the segment's addresses and the section header count.
    std::string elf(dataAt, '\0');
    // The literal is split after \x7f because the E of ELF is a hex digit and would otherwise be
    // read as part of the escape.
    elf.replace(0, 7,
                "\x7f"
                "ELF\x01\x01\x01");
    put(elf, 16, 2, 2);   // e_type: executable
    put(elf, 18, 40, 2);  // e_machine: ARM
    put(elf, 20, 1, 4);   // e_version
    put(elf, 28, 52, 4);  // e_phoff
    put(elf, 40, 52, 2);  // e_ehsize
    put(elf, 42, 32, 2);  // e_phentsize
    put(elf, 44, 1, 2);   // e_phnum
    put(elf, 52, 1, 4);   // p_type: PT_LOAD
    // p_offset: where the segment's bytes start in the file. It holds because the string is still
    // exactly dataAt long when the image is appended.
    put(elf, 56, uint32_t(dataAt), 4);
    put(elf, 68, uint32_t(image.size()), 4);  // p_filesz
    put(elf, 72, uint32_t(image.size()), 4);  // p_memsz
    elf.append(reinterpret_cast<const char *>(image.data()), image.size());
    return elf;
}

}  // namespace

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const std::vector<unsigned char> source = randomImage();
    const std::string stem =
        (std::filesystem::temp_directory_path() /
         ("korvex-formats-bench-" +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
            .string();
    const struct {
        const char *name;
        std::string path;
        std::string content;
        std::string suffix;  // what the operator adds to the path
    } files[] = {
        {"S-record", stem + ".s19", asSRecord(source), ""},
        {"ELF", stem + ".elf", asElf(source), ""},
        {"binary", stem + ".bin", std::string(source.begin(), source.end()), "@0x0"},
    };

    int status = 0;
    std::vector<unsigned char> image(IMAGE_SIZE);
    for (const auto &file : files) {
        // The file is written and removed under its plain path; the suffix is added only for
        // readFirmwareFile.
        FILE *out = fopen(file.path.c_str(), "wb");
        if (!out) {
            fprintf(stderr, "cannot write %s\n", file.path.c_str());
            return 1;
        }
        fwrite(file.content.data(), 1, file.content.size(), out);
        fclose(out);
        double best = 1e9;
        for (int run = 0; run < runs; ++run) {
            // Refilled outside the timed part, so bytes left from the run before cannot make a
            // failed read compare equal to the source.
            std::fill(image.begin(), image.end(), 0xFF);
            ImageLoad load;
            const auto start = std::chrono::steady_clock::now();
            const bool ok =
                readFirmwareFile(file.path + file.suffix, image.data(), IMAGE_SIZE, &load);
            const auto stop = std::chrono::steady_clock::now();
            // For a full image highestAddress has to equal IMAGE_SIZE, one past the last byte's
            // address.
            if (!ok || load.highestAddress != IMAGE_SIZE || image != source) {
                fprintf(stderr, "%s: read failed: %s\n", file.name, load.error.reason.c_str());
                // Never set back to 0: after one failure the remaining formats are still read, but
                // no more timings are printed and the program returns 1.
                status = 1;
                break;
            }
            best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
        }
        remove(file.path.c_str());
        if (status == 0)
            printf("formats: %-8s %8zu-byte file, 0x%X-byte image, best of %d: %6.2f ms "
                   "(goal <= 20 ms)\n",
                   file.name, file.content.size(), unsigned(IMAGE_SIZE), runs, best);
    }
    return status;
}
