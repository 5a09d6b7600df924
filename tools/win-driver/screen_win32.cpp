// korvex-drive: what the screen shows of a window, as a PNG file (deflated
// by zlib) or as the colour at its middle.

#include "driver_win32.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>

namespace drive {

namespace {

void putBig32(std::string &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xFF);
}

void pngChunk(std::string &out, const char *type, const std::string &data)
{
    putBig32(out, uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    putBig32(out,
             uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
}

// RGB rows (top first) as PNG, deflated by zlib.
std::string png(int width, int height, const std::vector<unsigned char> &rgb)
{
    std::string raw;
    raw.reserve(size_t(height) * (size_t(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        raw.append(reinterpret_cast<const char *>(&rgb[size_t(y) * size_t(width) * 3]),
                   size_t(width) * 3);
    }
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef *>(&packed[0]), &packedSize,
              reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 9);
    packed.resize(packedSize);
    std::string header;
    putBig32(header, uint32_t(width));
    putBig32(header, uint32_t(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    std::string out("\x89PNG\r\n\x1a\n", 8);
    pngChunk(out, "IHDR", header);
    pngChunk(out, "IDAT", packed);
    pngChunk(out, "IEND", "");
    return out;
}

}  // namespace

// What the screen shows where the window is, after it was raised and
// drawn: the window as a person sees it, frame and all.
void screenshot(HWND window, const std::string &file)
{
    // The pointer out of the way, or a tooltip it rests on shows too.
    SetCursorPos(GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1,
                 GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1);
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME | RDW_ERASE);
    Sleep(500);
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        throw Failure{"the window has no area"};
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const BOOL copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    GdiFlush();
    std::vector<unsigned char> rgb(size_t(width) * size_t(height) * 3);
    const auto *bgra = static_cast<const unsigned char *>(bits);
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        rgb[i * 3] = bgra[i * 4 + 2];
        rgb[i * 3 + 1] = bgra[i * 4 + 1];
        rgb[i * 3 + 2] = bgra[i * 4];
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (!copied)
        throw Failure{"the screen cannot be read (error " + std::to_string(GetLastError()) + ")"};
    const std::string data = png(width, height, rgb);
    HANDLE out = CreateFileW(widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool good = out != INVALID_HANDLE_VALUE &&
                      WriteFile(out, data.data(), DWORD(data.size()), &written, nullptr) &&
                      written == data.size();
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    if (!good)
        throw Failure{"cannot write " + file + " (error " + std::to_string(GetLastError()) + ")"};
}

// The colour on screen at the middle of a window (an LED's fill), #RRGGBB.
std::string centreColour(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    HDC screen = GetDC(nullptr);
    const COLORREF colour =
        GetPixel(screen, (rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    ReleaseDC(nullptr, screen);
    if (colour == CLR_INVALID)
        throw Failure{"the screen cannot be read there"};
    char text[8];
    snprintf(text, sizeof text, "#%02X%02X%02X", unsigned(GetRValue(colour)),
             unsigned(GetGValue(colour)), unsigned(GetBValue(colour)));
    return text;
}

void useScreenPixels()
{
    SetProcessDPIAware();
}

}  // namespace drive
