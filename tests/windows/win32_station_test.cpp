// The station window in the Win32 view on a real desktop (Wine with an X
// display): with 2 and with 8 slots, their longest texts and the run's
// figures (a slow slot among them), at its minimum size nothing is cut and
// nothing overlaps, at the system's dpi and at twice it. Screenshots go to
// the folder of KORVEX_SCREENSHOTS (station-8-192dpi.png: 8 slots at 192 dpi).

#include "handlers/handlers.h"
#include "handlers/station_window.h"
#include "panel_model.h"
#include "userint.h"
#include "win32_view_win32.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace korvex;

// Text beyond 4095 characters is cut off. A window without text gives an empty string.
std::wstring textOf(HWND hwnd)
{
    wchar_t buffer[4096] = L"";
    GetWindowTextW(hwnd, buffer, 4096);
    return buffer;
}

// Runs the window loop for `ms`: the view applies and draws what changed.
void pumpFor(UINT ms)
{
    // A timer without a window gets its id from the system, so the callback kills the id it is
    // handed. Without that the timer would fire again in a later loop.
    SetTimer(nullptr, 0, ms, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        QuitUserInterface(0);
    });
    RunUserInterface();
}

// PNG stores its numbers with the high byte first: 768 goes out as 00 00 03 00.
void putBig32(std::string &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char((value >> shift) & 0xFF);
}

// Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while the
// CRC covers type and data, so an empty IEND still takes 12 bytes.
void pngChunk(std::string &out, const char *type, const std::string &data)
{
    putBig32(out, uint32_t(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    putBig32(out,
             uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
}

// The window as it draws itself, as PNG in `file`.
bool screenshot(HWND window, const std::string &file)
{
    // The pixels come from the screen at the window's place, so the window must be displayed, and
    // whatever lies over it is in the picture too.
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top row first
    info.bmiHeader.biPlanes = 1;
    // At 4 bytes a pixel the rows need no padding, so a pixel's offset is (y * width + x) * 4.
    // With a width of 300, x = 2 in row 1 lies at byte 1208.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    const BOOL copied = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    // GDI may batch its drawing; the copy must be complete before the bitmap's memory is read
    // directly.
    GdiFlush();
    std::string raw;
    const auto *bgra = static_cast<const unsigned char *>(bits);
    // A failed copy skips the conversion but still runs the clean-up below. The bitmap owns
    // `bits`, so the pixels are read before it is deleted.
    for (int y = 0; copied && y < height; ++y) {
        raw += '\0';  // no filter
        for (int x = 0; x < width; ++x) {
            const unsigned char *p = bgra + (size_t(y) * size_t(width) + size_t(x)) * 4;
            // The bitmap holds blue, green, red and an unused byte; PNG wants red, green, blue.
            // With the filter byte, a row 100 pixels wide takes 301 bytes.
            raw += char(p[2]);
            raw += char(p[1]);
            raw += char(p[0]);
        }
    }
    // A bitmap has to be out of its device context before it can be deleted, hence the order of
    // these calls.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (!copied)
        return false;
    // compressBound gives the largest size the result can have. compress2 replaces it with the
    // real size, to which the buffer is then trimmed.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef *>(&packed[0]), &packedSize,
              reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 9);
    packed.resize(packedSize);
    std::string header;
    putBig32(header, uint32_t(width));
    putBig32(header, uint32_t(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    std::string png("\x89PNG\r\n\x1a\n", 8);
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", packed);
    pngChunk(png, "IEND", "");
    // Binary mode matters: text mode would write each line feed as two bytes and spoil the
    // signature and the packed data.
    FILE *out = std::fopen(file.c_str(), "wb");
    const bool written = out && std::fwrite(png.data(), 1, png.size(), out) == png.size();
    if (out)
        std::fclose(out);
    return written;
}

// Every visible control of the window inside its parent, its one-line text
// whole, and no two controls over each other.
void expectNothingCut(HWND top, const std::string &where)
{
    std::vector<HWND> controls;
    // The enumeration also descends into children of children, so controls on a page are collected
    // along with those directly on the window.
    EnumChildWindows(
        top,
        [](HWND child, LPARAM data) -> BOOL {
            wchar_t cls[64] = L"";
            GetClassNameW(child, cls, 64);
            const LONG style = GetWindowLongW(child, GWL_STYLE);
            // Pages and group boxes surround other controls by design and would count as overlaps,
            // so they are left out.
            const bool frame = !lstrcmpiW(cls, L"KorvexPage") ||
                               (!lstrcmpiW(cls, L"BUTTON") && (style & 0x0F) == BS_GROUPBOX);
            if (IsWindowVisible(child) && !frame)
                reinterpret_cast<std::vector<HWND> *>(data)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&controls));
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(controls.empty()) << where;
    for (HWND c : controls) {
        RECT r{}, parent{};
        GetWindowRect(c, &r);
        HWND up = GetParent(c);
        GetClientRect(up, &parent);
        // Moves the parent's client area to screen coordinates, as its two corner points, so that
        // it can be compared with the control's window rectangle.
        MapWindowPoints(up, HWND_DESKTOP, reinterpret_cast<POINT *>(&parent), 2);
        const int id = GetDlgCtrlID(c);
        EXPECT_TRUE(r.left >= parent.left && r.top >= parent.top && r.right <= parent.right &&
                    r.bottom <= parent.bottom)
            << where << ": control " << id << " leaves its window";
        EXPECT_GT(r.right - r.left, 0) << where << ": control " << id << " has no width";
        wchar_t cls[64] = L"";
        GetClassNameW(c, cls, 64);
        const std::wstring text = textOf(c);
        const LONG style = GetWindowLongW(c, GWL_STYLE);
        const bool ownerDrawn = !lstrcmpiW(cls, L"STATIC") && (style & SS_TYPEMASK) == SS_OWNERDRAW;
        // Only buttons and statics are measured. Owner-drawn statics and controls with the
        // SS_NOPREFIX bit are exempt.
        if ((!lstrcmpiW(cls, L"BUTTON") || !lstrcmpiW(cls, L"STATIC")) && !text.empty() &&
            !ownerDrawn && !(style & SS_NOPREFIX)) {
            HDC dc = GetDC(c);
            // A fresh device context has the system font; the width is only right when measured in
            // the control's own font.
            HGDIOBJ old =
                SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0)));
            RECT t{0, 0, 0, 0};
            // DT_CALCRECT draws nothing and widens `t` to the text. The text is measured as a
            // single line, and an ampersand marking a shortcut adds no width.
            DrawTextW(dc, text.c_str(), -1, &t, DT_CALCRECT | DT_SINGLELINE);
            SelectObject(dc, old);
            ReleaseDC(c, dc);
            EXPECT_LE(t.right - t.left, r.right - r.left)
                << where << ": the text of " << id << " is cut";
        }
        // Only controls with the same parent are compared. Each pair comes up twice, so one
        // overlap is reported from both sides.
        for (HWND o : controls) {
            if (o == c || GetParent(o) != up)
                continue;
            RECT other{}, both{};
            GetWindowRect(o, &other);
            // Touching edges pass: a control ending at 50 and one starting at 50 have no area in
            // common.
            EXPECT_FALSE(IntersectRect(&both, &r, &other))
                << where << ": " << id << " overlaps " << GetDlgCtrlID(o);
        }
    }
}

// A unit's end as the station tells it.
void unitEnds(int slot, double seconds, const char *result)
{
    // snprintf would cut a longer line short, and the event would lose its closing brace; keep the
    // result text brief.
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"event\":\"unit\",\"slot\":%d,\"unit\":1,\"port\":\"COM3\",\"bootloader\":"
                  "\"1.0\",\"bytes\":768,\"seconds\":%.2f,\"attempts\":1,\"result\":\"%s\"}",
                  slot, seconds, result);
    stationRunEvent(line);
}

// The station window with `slots` tiles, each with its longest texts, and the
// run's figures: slot 1 slow, the others with fewer than 10 units (with 2
// slots: 10, else none would be slow).
void fillStation(int slots)
{
    SetCtrlVal(panelStationHandle, STATION_JOB_FILE,
               "C:\\production\\line-a\\jobs\\controller-board-rev-c-release.job");
    SetCtrlVal(panelStationHandle, STATION_JOB_NAME, "controller-board-rev-c-release.job");
    SetCtrlVal(panelStationHandle, STATION_FLASH_FILE,
               "CRC-32 1A2B3C4D, C:\\production\\line-a\\firmware\\controller-board\\releases\\"
               "controller-board-rev-c-2.14.0-with-bootloader-check.hex");
    SetCtrlVal(panelStationHandle, STATION_MESSAGE,
               "The station has ended in the middle of a unit: that unit is incomplete. Program "
               "it again.");
    showStationTiles(static_cast<size_t>(slots), true);
    for (int n = 1; n <= slots; ++n) {
        SlotStatus s;
        s.slot = n;
        s.port = "COM12";
        s.unit = 12345;
        s.hasSerial = true;
        // 4294967296 is 2 to the power of 32, so each serial number needs more than 32 bits: slot
        // 1 shows 4294967297.
        s.serial = 4294967296ULL + n;
        s.phase = "waiting";
        // Odd slots fail and even ones pass, so both results are on show even with 2 slots.
        s.last = n % 2 ? SlotStatus::Result::Fail : SlotStatus::Result::Pass;
        s.reason = "COM12 disappeared during the upload.";
        s.remedy = "Check the cable and the adapter, then program the unit again.";
        showSlotStatus(s);
    }
    // The figures add up: 123456 + 7890 = 131346.
    showStationTotals({123456, 7890, 131346});
    // Static, so that the clock's lambda can read it without a capture and after this function has
    // returned. The initialiser runs only once, so the second call needs the assignment.
    static double now = 0;
    now = 0;
    setStationClock([] { return now; });
    startRunFigures();
    // With 8 slots, slot 1 gets 10 units of 123.45 s and the others 9 each, from 25.67 to 33.67 s.
    // With 2 slots both get 10. The unit at k = 3 fails in every slot.
    for (int k = 0; k < 10; ++k)
        for (int n = 1; n <= slots; ++n)
            if (n == 1 || k < 9 || slots == 2)
                unitEnds(n, n == 1 ? 123.45 : 25.67 + k, k == 3 ? "programming failed" : "done");
    // The figures start with the clock at 0 and are shown one second short of an hour.
    now = 3599;
    showRunFigures(false);
}

TEST(Win32Station, With2And8SlotsNothingIsCutAtTheMinimumSizeAtEitherDpi)
{
    char name[] = "win32_station_test";
    char *argv[] = {name, nullptr};
    UseWin32View();
    ASSERT_NE(InitCVIRTEEx(0, argv, nullptr), 0) << "no desktop";
    registerGuiCallbacks();
    const char *folder = std::getenv("KORVEX_SCREENSHOTS");
    for (int slots : {2, 8}) {
        // fillStation writes through this global handle, so the panel is loaded before it is
        // called.
        panelStationHandle = LoadPanel(0, "korvex_gui.uir", 4);
        ASSERT_GT(panelStationHandle, 0) << GetLastUiErrorText();
        fillStation(slots);
        DisplayPanel(panelStationHandle);
        // The loop has to run before the window handles are asked for, since the view applies its
        // changes there.
        pumpFor(400);
        HWND top = Win32ViewPanelWindow(panelStationHandle);
        ASSERT_TRUE(top);
        // The slow slot's chart is drawn red, and every chart to one scale.
        HWND slow = Win32ViewControlWindow(panelStationHandle, stationTileControl(1, TILE_CHART));
        ASSERT_TRUE(slow);
        EXPECT_TRUE(IsWindowVisible(slow));
        // rfind from position 0 tests for a prefix: it gives 0 only when the text starts with
        // these words.
        EXPECT_EQ(
            textOf(Win32ViewControlWindow(panelStationHandle, stationTileControl(1, TILE_CYCLE)))
                .rfind(L"SLOW: cycle 123.45 s, all slots ", 0),
            0u);
        HDC screen = GetDC(nullptr);
        const WORD dpi = static_cast<WORD>(GetDeviceCaps(screen, LOGPIXELSY));
        ReleaseDC(nullptr, screen);
        // The system's dpi comes first, because the second round doubles the window as the first
        // one left it.
        for (WORD shown : {dpi, static_cast<WORD>(2 * dpi)}) {
            const std::string where =
                std::to_string(slots) + " slots at " + std::to_string(shown) + " dpi";
            if (shown != dpi) {
                RECT now{};
                GetWindowRect(top, &now);
                // Same top left corner, twice the size: a window from 100 to 500 is suggested as
                // 100 to 900.
                RECT suggested{now.left, now.top, now.left + 2 * (now.right - now.left),
                               now.top + 2 * (now.bottom - now.top)};
                // Sending the message by hand stands in for a move to a denser monitor: the new
                // dpi in both halves of wParam, the suggested rectangle in lParam.
                SendMessageW(top, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(shown, shown),
                             reinterpret_cast<LPARAM>(&suggested));
            }
            // Asking for 1 by 1 pixel makes the window fall back to its minimum size; the width
            // check below fails if it has none.
            SetWindowPos(top, nullptr, 0, 0, 1, 1, SWP_NOMOVE | SWP_NOZORDER);
            pumpFor(300);
            RECT window{};
            GetWindowRect(top, &window);
            EXPECT_GT(window.right - window.left, 100) << where << ": no minimum size";
            expectNothingCut(top, where);
            RECT chart{};
            GetWindowRect(slow, &chart);
            EXPECT_GT(chart.bottom - chart.top, 10) << where << ": the chart has no height";
            // Without the variable no pictures are taken. The folder must already exist, as
            // opening the file does not create it.
            if (folder) {
                const std::string file = std::string(folder) + "\\station-" +
                                         std::to_string(slots) + "-" + std::to_string(shown) +
                                         "dpi.png";
                EXPECT_TRUE(screenshot(top, file)) << file;
            }
        }
        // Each slot count starts from a newly loaded panel, at the system's dpi again.
        DiscardPanel(panelStationHandle);
        panelStationHandle = 0;
    }
    // Takes out fillStation's clock, which would otherwise stand at 3599 for whatever runs later
    // in this process.
    setStationClock(nullptr);
}

}  // namespace
