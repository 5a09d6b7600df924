// ELF files. The content is untrusted: every offset and size is checked
// against the file before it is used, in arithmetic that cannot overflow.
#include "jobs/elf_reader.h"

#include "jobs/image_reading.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned char ELF_MAGIC[] = {0x7F, 'E', 'L', 'F'};
constexpr size_t ELF_IDENT_BYTES = 16;
constexpr size_t EI_CLASS = 4;
constexpr size_t EI_DATA = 5;
constexpr unsigned ELFCLASS32 = 1;
constexpr unsigned ELFCLASS64 = 2;
constexpr unsigned ELFDATA2LSB = 1;
constexpr unsigned ELFDATA2MSB = 2;
constexpr unsigned ET_REL = 1;
constexpr unsigned ET_CORE = 4;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint32_t PN_XNUM = 0xFFFF;  // the program header count is in section 0

// Sizes of the headers and table entries, 32- and 64-bit.
constexpr size_t EHDR_BYTES[2] = {52, 64};
constexpr size_t PHDR_BYTES[2] = {32, 56};
constexpr size_t SHDR_BYTES[2] = {40, 64};

// Firmware has a handful of each; the limits bound the work on a hostile file.
constexpr size_t MAX_LOAD_SEGMENTS = 1024;
constexpr size_t MAX_LOADED_SECTIONS = 16384;
constexpr size_t SEGMENTS_NAMED = 4;  // in the refusal of a file none of whose segments fits

// Fixed-width fields of a file whose bounds were checked beforehand.
class ElfFields {
public:
    ElfFields(const unsigned char *content, bool is64, bool bigEndian)
        : content_(content), is64_(is64), big_(bigEndian)
    {
    }

    uint64_t read(uint64_t offset, unsigned bytes) const
    {
        const unsigned char *p = content_ + offset;
        uint64_t value = 0;
        for (unsigned k = 0; k < bytes; ++k)
            value |= uint64_t(p[big_ ? k : bytes - 1 - k]) << (8 * (bytes - 1 - k));
        return value;
    }
    uint64_t u16(uint64_t offset) const { return read(offset, 2); }
    uint64_t u32(uint64_t offset) const { return read(offset, 4); }
    // An address, offset or size: 4 bytes in a 32-bit file, 8 in a 64-bit one.
    uint64_t word(uint64_t offset) const { return read(offset, is64_ ? 8 : 4); }

private:
    const unsigned char *content_;
    bool is64_;
    bool big_;
};

// Where the fields of one table entry lie, 32- and 64-bit.
struct ProgramHeaderLayout {
    unsigned type, offset, vaddr, paddr, filesz, memsz;
};
const ProgramHeaderLayout PHDR_LAYOUT[2] = {{0, 4, 8, 12, 16, 20}, {0, 8, 16, 24, 32, 40}};

struct SectionHeaderLayout {
    unsigned type, flags, addr, offset, size, info;
};
const SectionHeaderLayout SHDR_LAYOUT[2] = {{4, 8, 12, 16, 20, 28}, {4, 8, 16, 24, 32, 44}};

struct Segment {
    size_t index;  // in the program header table, as readelf counts them
    uint64_t offset, filesz, vaddr, memsz, paddr;
};

// File bytes [offset, offset + bytes) that go to `address`.
struct Piece {
    uint64_t address;
    uint64_t offset;
    uint64_t bytes;
    size_t segment;  // index into the segment list
    size_t section;  // its section header, or SIZE_MAX for a whole segment
};

// Whether [first, first + bytes) lies within [start, start + length).
bool within(uint64_t first, uint64_t bytes, uint64_t start, uint64_t length)
{
    return first >= start && first - start <= length && bytes <= length - (first - start);
}

// Whether a table of `count` entries of `entryBytes` at `offset` lies in the file.
bool tableFits(uint64_t offset, uint64_t count, uint64_t entryBytes, size_t size)
{
    return offset <= size && count <= (size - offset) / entryBytes;
}

std::string segmentName(const Segment &segment, uint64_t first, uint64_t end)
{
    return "segment " + std::to_string(segment.index) + " (" + addressSpan(first, end) + ")";
}

// The ELF header's fields that say where the tables lie.
struct ElfHeader {
    int wide;  // 1 for a 64-bit file, the index into the size and layout tables
    uint64_t phoff, shoff, phentsize, phnum, shentsize, shnum;
};

// Whether entry 0 of the section header table lies in the file.
bool sectionZeroFits(const ElfHeader &h, size_t size)
{
    return h.shoff != 0 && tableFits(h.shoff, 1, h.shentsize, size);
}

// The identification and the ELF header, with the program header count that
// does not fit the header taken from section 0.
bool readElfHeader(const unsigned char *content, size_t size, ElfHeader *h, bool *bigEndian,
                   ImageLoad *out)
{
    if (!looksLikeElf(content, size))
        return refuseImage(out, 0, "not an ELF file");
    if (size < ELF_IDENT_BYTES)
        return refuseImage(out, 0, "truncated ELF file: the identification ends beyond the file");
    const unsigned elfClass = content[EI_CLASS];
    const unsigned byteOrder = content[EI_DATA];
    if (elfClass != ELFCLASS32 && elfClass != ELFCLASS64)
        return refuseImage(out, 0, "unknown ELF class " + std::to_string(elfClass));
    if (byteOrder != ELFDATA2LSB && byteOrder != ELFDATA2MSB)
        return refuseImage(out, 0, "unknown ELF byte order " + std::to_string(byteOrder));
    const int wide = elfClass == ELFCLASS64 ? 1 : 0;
    if (size < EHDR_BYTES[wide])
        return refuseImage(out, 0, "truncated ELF file: the ELF header ends beyond the file");
    *bigEndian = byteOrder == ELFDATA2MSB;
    const ElfFields f(content, wide, *bigEndian);

    const uint64_t type = f.u16(16);
    h->wide = wide;
    h->phoff = f.word(wide ? 32 : 28);
    h->shoff = f.word(wide ? 40 : 32);
    h->phentsize = f.u16(wide ? 54 : 42);
    h->phnum = f.u16(wide ? 56 : 44);
    h->shentsize = f.u16(wide ? 58 : 46);
    h->shnum = f.u16(wide ? 60 : 48);

    if (type == ET_REL || h->phoff == 0 || h->phnum == 0)
        return refuseImage(
            out, 0, "an object file without loadable segments, not firmware (link it first)");
    if (type == ET_CORE)
        return refuseImage(out, 0, "a core dump, not firmware");

    // Entry 0 of the section header table holds the counts that do not fit
    // the ELF header.
    if (h->shoff != 0 && h->shentsize < SHDR_BYTES[wide])
        return refuseImage(out, 0,
                           "section header entries of " + std::to_string(h->shentsize) +
                               " bytes (at least " + std::to_string(SHDR_BYTES[wide]) +
                               " expected)");
    if (h->phnum == PN_XNUM) {
        if (!sectionZeroFits(*h, size))
            return refuseImage(out, 0,
                               "truncated ELF file: the section headers lie beyond the file");
        h->phnum = f.u32(h->shoff + SHDR_LAYOUT[wide].info);
    }
    return true;
}

// The loadable segments with file contents, each checked against the file
// and the address space.
bool readLoadSegments(const ElfFields &f, const ElfHeader &h, size_t size,
                      std::vector<Segment> *segments, ImageLoad *out)
{
    const ProgramHeaderLayout &pl = PHDR_LAYOUT[h.wide];
    if (h.phentsize < PHDR_BYTES[h.wide])
        return refuseImage(out, 0,
                           "program header entries of " + std::to_string(h.phentsize) +
                               " bytes (at least " + std::to_string(PHDR_BYTES[h.wide]) +
                               " expected)");
    if (!tableFits(h.phoff, h.phnum, h.phentsize, size))
        return refuseImage(out, 0, "truncated ELF file: the program headers lie beyond the file");
    for (uint64_t k = 0; k < h.phnum; ++k) {
        const uint64_t at = h.phoff + k * h.phentsize;
        if (f.u32(at + pl.type) != PT_LOAD)
            continue;
        Segment segment{size_t(k),
                        f.word(at + pl.offset),
                        f.word(at + pl.filesz),
                        f.word(at + pl.vaddr),
                        f.word(at + pl.memsz),
                        f.word(at + pl.paddr)};
        if (segment.filesz == 0)
            continue;  // memory the program clears or reserves: nothing to program
        if (!within(segment.offset, segment.filesz, 0, size))
            return refuseImage(out, 0,
                               "truncated ELF file: segment " + std::to_string(k) + " (" +
                                   std::to_string(segment.filesz) + " bytes at file offset " +
                                   hexAddress(segment.offset) + ") ends beyond the file (" +
                                   std::to_string(size) + " bytes)");
        if (segment.filesz > UINT64_MAX - segment.paddr)
            return refuseImage(
                out, 0, "segment " + std::to_string(k) + " runs past the end of the address space");
        if (segments->size() == MAX_LOAD_SEGMENTS)
            return refuseImage(out, 0,
                               "more than " + std::to_string(MAX_LOAD_SEGMENTS) +
                                   " loadable segments, not firmware");
        segments->push_back(segment);
    }
    if (segments->empty())
        return refuseImage(out, 0, "no loadable segment with contents: nothing to program");
    return true;
}

// What of each segment is firmware: its allocated sections with contents
// (each in the first segment that holds it by file offset and address), or
// the whole segment when the file has no section headers.
bool findPieces(const ElfFields &f, const ElfHeader &h, size_t size,
                const std::vector<Segment> &segments, std::vector<Piece> *pieces, ImageLoad *out)
{
    const SectionHeaderLayout &sl = SHDR_LAYOUT[h.wide];
    uint64_t shnum = h.shnum;
    if (h.shoff == 0) {
        shnum = 0;
    } else {
        if (!sectionZeroFits(h, size))
            return refuseImage(out, 0,
                               "truncated ELF file: the section headers lie beyond the file");
        if (shnum == 0)
            shnum = f.word(h.shoff + sl.size);
        if (!tableFits(h.shoff, shnum, h.shentsize, size))
            return refuseImage(out, 0,
                               "truncated ELF file: the section headers lie beyond the file");
    }
    if (shnum == 0) {
        for (size_t s = 0; s < segments.size(); ++s)
            pieces->push_back(
                {segments[s].paddr, segments[s].offset, segments[s].filesz, s, SIZE_MAX});
        return true;
    }
    for (uint64_t k = 0; k < shnum; ++k) {
        const uint64_t at = h.shoff + k * h.shentsize;
        const uint64_t bytes = f.word(at + sl.size);
        if ((f.word(at + sl.flags) & SHF_ALLOC) == 0 || f.u32(at + sl.type) == SHT_NOBITS ||
            bytes == 0)
            continue;
        const uint64_t offset = f.word(at + sl.offset);
        const uint64_t address = f.word(at + sl.addr);
        size_t holder = SIZE_MAX;
        for (size_t s = 0; s < segments.size() && holder == SIZE_MAX; ++s)
            if (within(offset, bytes, segments[s].offset, segments[s].filesz) &&
                within(address, bytes, segments[s].vaddr, segments[s].memsz))
                holder = s;
        for (size_t s = 0; s < segments.size() && holder == SIZE_MAX; ++s)
            if (within(offset, bytes, segments[s].offset, segments[s].filesz))
                holder = s;
        if (holder == SIZE_MAX)
            continue;  // not part of what is loaded
        if (pieces->size() == MAX_LOADED_SECTIONS)
            return refuseImage(out, 0,
                               "more than " + std::to_string(MAX_LOADED_SECTIONS) +
                                   " loaded sections, not firmware");
        const Segment &segment = segments[holder];
        pieces->push_back(
            {segment.paddr + (offset - segment.offset), offset, bytes, holder, size_t(k)});
    }
    return true;
}

// Segments wholly outside the memory are left out; one that starts inside
// and ends outside is firmware too large for it.
bool keepPiecesInMemory(const std::vector<Segment> &segments, uint32_t memoryBytes,
                        std::vector<Piece> *pieces, ImageLoad *out)
{
    std::vector<uint64_t> first(segments.size(), UINT64_MAX), end(segments.size(), 0);
    for (const Piece &piece : *pieces) {
        first[piece.segment] = std::min(first[piece.segment], piece.address);
        end[piece.segment] = std::max(end[piece.segment], piece.address + piece.bytes);
    }
    const std::string memory = "the memory (" + addressSpan(0, memoryBytes) + ")";
    std::vector<bool> leftOut(segments.size(), false);
    std::string outside;
    size_t outsideCount = 0;
    for (size_t s = 0; s < segments.size(); ++s) {
        if (end[s] == 0)
            continue;  // no section of it is loaded
        const std::string name = segmentName(segments[s], first[s], end[s]);
        if (first[s] >= memoryBytes) {
            leftOut[s] = true;
            out->notices.push_back(name + " lies outside " + memory + ": left out");
            if (outsideCount++ < SEGMENTS_NAMED)
                outside += (outside.empty() ? "" : ", ") + name;
        } else if (end[s] > memoryBytes) {
            return refuseImage(out, 0,
                               name + " does not fit the memory (the memory ends at " +
                                   hexAddress(uint64_t(memoryBytes) - 1) + ")");
        }
    }
    pieces->erase(std::remove_if(pieces->begin(), pieces->end(),
                                 [&](const Piece &piece) { return leftOut[piece.segment]; }),
                  pieces->end());
    if (pieces->empty()) {
        if (outsideCount == 0)
            return refuseImage(out, 0,
                               "no allocated section with contents in a loadable segment: "
                               "nothing to program");
        if (outsideCount > SEGMENTS_NAMED)
            outside += ", \xE2\x80\xA6";
        return refuseImage(out, 0,
                           "none of its loadable segments lies in " + memory + ": " + outside);
    }
    return true;
}

// Two pieces for the same bytes would leave the image to whichever comes
// last: refused. Sorts the pieces by address.
bool refuseOverlaps(const std::vector<Segment> &segments, std::vector<Piece> *pieces,
                    ImageLoad *out)
{
    std::sort(pieces->begin(), pieces->end(), [](const Piece &a, const Piece &b) {
        return a.address < b.address || (a.address == b.address && a.bytes < b.bytes);
    });
    size_t reach = 0;  // the piece that reaches highest so far
    for (size_t k = 1; k < pieces->size(); ++k) {
        const Piece &before = (*pieces)[reach];
        const Piece &piece = (*pieces)[k];
        const uint64_t beforeEnd = before.address + before.bytes;
        if (piece.address < beforeEnd) {
            const uint64_t overlapEnd = std::min(beforeEnd, piece.address + piece.bytes);
            const std::string span = addressSpan(piece.address, overlapEnd);
            if (before.segment != piece.segment)
                return refuseImage(out, 0,
                                   "segments " + std::to_string(segments[before.segment].index) +
                                       " and " + std::to_string(segments[piece.segment].index) +
                                       " overlap (" + span + ")");
            return refuseImage(out, 0,
                               "sections " + std::to_string(before.section) + " and " +
                                   std::to_string(piece.section) + " of segment " +
                                   std::to_string(segments[piece.segment].index) + " overlap (" +
                                   span + ")");
        }
        if (piece.address + piece.bytes > beforeEnd)
            reach = k;
    }
    return true;
}

}  // namespace

bool looksLikeElf(const unsigned char *content, size_t size)
{
    return size >= sizeof ELF_MAGIC && std::memcmp(content, ELF_MAGIC, sizeof ELF_MAGIC) == 0;
}

bool readElf(const unsigned char *content, size_t size, unsigned char *image, uint32_t memoryBytes,
             ImageLoad *out)
{
    *out = ImageLoad{};
    out->format = "ELF";
    ElfHeader header{};
    bool bigEndian = false;
    if (!readElfHeader(content, size, &header, &bigEndian, out))
        return false;
    const ElfFields f(content, header.wide, bigEndian);
    std::vector<Segment> segments;
    std::vector<Piece> pieces;
    if (!readLoadSegments(f, header, size, &segments, out) ||
        !findPieces(f, header, size, segments, &pieces, out) ||
        !keepPiecesInMemory(segments, memoryBytes, &pieces, out) ||
        !refuseOverlaps(segments, &pieces, out))
        return false;

    ImageCoverage coverage(memoryBytes);
    for (const Piece &piece : pieces) {
        std::memcpy(image + piece.address, content + piece.offset, size_t(piece.bytes));
        coverage.mark(uint32_t(piece.address), uint32_t(piece.address + piece.bytes));
    }
    takeCoverage(coverage, out);
    return true;
}
