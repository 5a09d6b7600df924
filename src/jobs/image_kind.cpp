// What a file is, told from its content.
#include "jobs/image_kind.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr size_t UF2_MAGIC_AT = 4;
constexpr uint32_t UF2_MAGIC = 0x9E5D5157;  // little-endian, after "UF2\n"
constexpr size_t DFU_SUFFIX_BYTES = 16;     // ... "UFD", its length, a CRC-32
// The signature is followed by one length byte and a four-byte CRC, so it starts 3 + 1 + 4 = 8
// bytes before the end.
constexpr size_t DFU_SIGNATURE_FROM_END = 8;
// The limit keeps the text check cheap for large files; a control character beyond the first 64
// KiB has no effect on the answer.
constexpr size_t TEXT_SNIFF_BYTES = 64 * 1024;

bool startsWith(const unsigned char *content, size_t size, const char *prefix, size_t length)
{
    // The size is compared first, so memcmp never reads past short content.
    return size >= length && std::memcmp(content, prefix, length) == 0;
}

bool isUf2(const unsigned char *content, size_t size)
{
    if (!startsWith(content, size, "UF2\n", 4) || size < UF2_MAGIC_AT + 4)
        return false;
    const unsigned char *p = content + UF2_MAGIC_AT;
    // Putting the value together byte by byte makes it independent of the host's byte order and of
    // the alignment of the content.
    return (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) ==
           UF2_MAGIC;
}

bool hasDfuSuffix(const unsigned char *content, size_t size)
{
    if (size < DFU_SUFFIX_BYTES)
        return false;
    const unsigned char *signature = content + size - DFU_SIGNATURE_FROM_END;
    // The byte after the signature is the suffix's length. At least 16 is asked, so longer
    // suffixes are accepted too; the CRC is not checked.
    return std::memcmp(signature, "UFD", 3) == 0 && signature[3] >= DFU_SUFFIX_BYTES;
}

// Text: no NUL and no control character but white space, in the first bytes.
bool looksLikeText(const unsigned char *content, size_t size)
{
    const size_t sniff = size < TEXT_SNIFF_BYTES ? size : TEXT_SNIFF_BYTES;
    for (size_t k = 0; k < sniff; ++k) {
        const unsigned char c = content[k];
        // Bytes from 0x80 up pass, so UTF-8 text counts as text.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') ||
            c == 0x7F)
            return false;
    }
    return true;
}

}  // namespace

RecognisedImage recogniseImageKind(const unsigned char *content, size_t size)
{
    // This has to come first: looksLikeText finds nothing to object to in zero bytes and would
    // call an empty file text.
    if (size == 0)
        return {ImageKind::Empty, nullptr};
    size_t count = 0;
    const ImageFormat *formats = imageFormats(&count);
    // The null checks skip the raw binary entry, which has no recogniser to call. The returned
    // pointer refers to the static table, so it stays valid.
    for (size_t k = 0; k < count; ++k)
        if (formats[k].recognise && formats[k].read && formats[k].recognise(content, size))
            return {ImageKind::Firmware, &formats[k]};
    if (isUf2(content, size))
        return {ImageKind::Uf2, nullptr};
    if (startsWith(content, size, "DfuSe", 5))
        return {ImageKind::DfuSe, nullptr};
    if (startsWith(content, size, "PK\x03\x04", 4))
        return {ImageKind::Zip, nullptr};
    if (startsWith(content, size, "MZ", 2))
        return {ImageKind::Pe, nullptr};
    // The suffix is sought only after the checks of the file's start, so a ZIP archive that
    // happens to end like a DFU file is still a ZIP.
    if (hasDfuSuffix(content, size))
        return {ImageKind::Dfu, nullptr};
    if (looksLikeText(content, size))
        return {ImageKind::Text, nullptr};
    return {ImageKind::Binary, nullptr};
}

std::string imageKindRefusal(ImageKind kind)
{
    static const char USE_INSTEAD[] =
        ", not a file this programmer reads: use the build's Intel HEX, S-record, ELF or binary "
        "file";
    // Without a default case, a compiler that warns about unhandled enumerators can point out a
    // new kind here. The return after the switch serves values outside the enumeration.
    switch (kind) {
    case ImageKind::Firmware:
        return "";
    case ImageKind::Empty:
        return "the file is empty";
    case ImageKind::Uf2:
        return std::string("a UF2 file (for USB drag-and-drop bootloaders)") + USE_INSTEAD;
    case ImageKind::DfuSe:
        return std::string("a DfuSe file (for USB DFU bootloaders)") + USE_INSTEAD;
    case ImageKind::Dfu:
        return std::string("a DFU file (binary data with a DFU suffix)") + USE_INSTEAD;
    case ImageKind::Zip:
        return "a ZIP archive: unpack the firmware file from it";
    case ImageKind::Pe:
        return "a Windows program (PE), not firmware";
    case ImageKind::Binary:
        return "binary data of no known format: a raw binary needs its address: -f FILE@0x0000";
    case ImageKind::Text:
        return "text, but no Intel HEX or Motorola S-record records";
    }
    return "a file of no known format";
}
