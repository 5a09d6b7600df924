// Any bytes and any read result as the bootloader's reply: the parser must
// stay inside the 20-byte reply and its text buffer, and always terminate.
#include "jobs/connection.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // First byte: the read's result (-128..127 covers time-out-like and
    // failure codes and counts beyond the buffer); second: the text size.
    const int count = static_cast<int8_t>(data[0]);
    const size_t textSize = data[1] % (BOOTLOADER_REPLY_MAX_BYTES + 4);
    data += 2;
    size -= 2;
    // Exactly sized heap buffers, so any stray access trips the sanitizer.
    std::vector<char> reply(BOOTLOADER_REPLY_MAX_BYTES, 'x');
    memcpy(reply.data(), data, size < reply.size() ? size : reply.size());
    std::vector<char> text(textSize ? textSize : 1);
    const int kind =
        parseBootloaderReply(reply.data(), count, textSize ? text.data() : nullptr, textSize);
    if (kind != BOOTLOADER_REPLY_NONE && kind != BOOTLOADER_REPLY_WRONG &&
        kind != BOOTLOADER_REPLY_KORVEX)
        abort();
    if (textSize) {
        if (memchr(text.data(), '\0', textSize) == nullptr)
            abort();
        if (kind == BOOTLOADER_REPLY_WRONG && strlen(text.data()) > 5)
            abort();
        if (kind == BOOTLOADER_REPLY_KORVEX && strlen(text.data()) > BOOTLOADER_REPLY_MAX_BYTES - 8)
            abort();
    }
    if (count <= 0 && kind != BOOTLOADER_REPLY_NONE)
        abort();
    return 0;
}
