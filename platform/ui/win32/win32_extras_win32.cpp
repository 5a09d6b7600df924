// Text conversion, the standard pop-ups and the status LED of the Win32 view.

#include "win32_extras_win32.h"

#include "file_type_list.h"
#include "userint.h"

#include <commdlg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace korvex::win32 {
namespace {

// The longest path the dialogs hand back: what the wide file calls accept.
constexpr DWORD kPathCapacity = 32768;
// Larger lamps are drawn without smoothing: a bitmap of their size would be large.
constexpr int kMaxSmoothLedSide = 1024;
const char *const kMessageTitle = "korvex GUI Message";

// The folder of the last file chosen, where the next dialog without a
// folder of its own opens (as the Qt view does). Dialogs run on the UI thread.
std::wstring lastDirectory;

int Clamped(size_t size)
{
    return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

// A text for a window: a NUL would end it early.
std::wstring Shown(const std::string &utf8)
{
    std::wstring w = Widen(utf8);
    std::replace(w.begin(), w.end(), L'\0', L' ');
    return w;
}

// Pop-ups belong to the top-level window, also when handed one of its controls.
HWND OwnerWindow(HWND owner)
{
    if (owner == nullptr || !IsWindow(owner))
        return nullptr;
    return GetAncestor(owner, GA_ROOT);
}

std::wstring FilterString(const std::vector<FileTypeFilter> &filters)
{
    std::wstring out;
    for (const FileTypeFilter &f : filters) {
        out += Shown(f.name);
        out += L'\0';
        for (size_t k = 0; k < f.patterns.size(); ++k) {
            if (k > 0)
                out += L';';
            out += Shown(f.patterns[k]);
        }
        out += L'\0';
    }
    out += L'\0';
    return out;
}

bool IsPattern(const std::string &text)
{
    return text.find_first_of("*?;") != std::string::npos;
}

bool EqualsIgnoringCase(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), Clamped(a.size()), b.c_str(), Clamped(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// A path as the wide file calls take it also beyond MAX_PATH.
std::wstring ExtendedPath(const std::wstring &path)
{
    if (path.size() < MAX_PATH || path.compare(0, 4, L"\\\\?\\") == 0)
        return path;
    if (path.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + path.substr(2);
    if (path.size() > 2 && path[1] == L':')
        return L"\\\\?\\" + path;
    return path;
}

int FileDialog(bool save, HWND owner, const std::string &directory, const std::string &defaultName,
               const std::string &typeList, const std::string &title, std::string *path)
{
    const std::vector<FileTypeFilter> filters = FileTypeFilters(typeList);
    const std::wstring filter = FilterString(filters);
    DWORD filterIndex = 1;
    std::wstring name;
    if (IsPattern(defaultName)) {
        // A pattern picks the filter that offers it; it is no name to start with.
        const std::wstring wanted = Widen(defaultName);
        for (size_t k = 0; k < filters.size(); ++k)
            for (const std::string &p : filters[k].patterns)
                if (filterIndex == 1 && EqualsIgnoringCase(Widen(p), wanted))
                    filterIndex = static_cast<DWORD>(k + 1);
    } else {
        name = Shown(defaultName);
    }
    std::wstring start = Shown(directory);
    if (start.empty())
        start = lastDirectory;
    const std::wstring caption = Shown(title);
    const std::wstring extension = Widen(DefaultExtension(filters));

    std::vector<wchar_t> buffer(kPathCapacity, L'\0');
    if (name.size() < kPathCapacity)
        std::copy(name.begin(), name.end(), buffer.begin());
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = OwnerWindow(owner);
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = filterIndex;
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = kPathCapacity;
    ofn.lpstrInitialDir = start.empty() ? nullptr : start.c_str();
    ofn.lpstrTitle = caption.empty() ? nullptr : caption.c_str();
    // The process's current folder stays where it is: relative paths elsewhere mean it.
    ofn.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
                OFN_PATHMUSTEXIST |
                (save ? OFN_OVERWRITEPROMPT | OFN_NOREADONLYRETURN : OFN_FILEMUSTEXIST);
    ofn.lpstrDefExt = save && !extension.empty() ? extension.c_str() : nullptr;
    BOOL chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    if (!chosen && CommDlgExtendedError() == FNERR_INVALIDFILENAME && buffer[0] != L'\0') {
        // A default name the dialog refuses: ask without it.
        buffer.assign(kPathCapacity, L'\0');
        chosen = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    }
    if (!chosen)
        return VAL_NO_FILE_SELECTED;
    const std::wstring file(buffer.data());
    const std::string utf8 = Narrow(file);
    if (Widen(utf8) != file) {
        // A name with a lone UTF-16 surrogate has no UTF-8 form: its
        // replacement would name another file.
        ShowMessageBox(owner, kMessageTitle,
                       "The name of the file " + utf8 +
                           " holds characters that cannot be used here; rename the file "
                           "or choose another.");
        return VAL_NO_FILE_SELECTED;
    }
    if (ofn.nFileOffset > 0 && ofn.nFileOffset <= file.size())
        lastDirectory = file.substr(0, ofn.nFileOffset);
    if (path)
        *path = utf8;
    const DWORD attributes = GetFileAttributesW(ExtendedPath(file).c_str());
    const bool exists =
        attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    return exists ? VAL_EXISTING_FILE_SELECTED : VAL_NEW_FILE_SELECTED;
}

struct Rgb {
    double r, g, b;
};

Rgb RgbOf(COLORREF c)
{
    return {static_cast<double>(GetRValue(c)), static_cast<double>(GetGValue(c)),
            static_cast<double>(GetBValue(c))};
}

Rgb Mix(const Rgb &a, const Rgb &b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double Coverage(double radius, double distance)
{
    return std::clamp(radius - distance + 0.5, 0.0, 1.0);
}

std::uint8_t Channel(double v)
{
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Without a smoothing bitmap: the plain GDI circle.
void PaintPlainLed(HDC dc, int left, int top, int side, COLORREF fill, COLORREF rim, int rimWidth)
{
    HPEN pen = CreatePen(PS_SOLID, rimWidth, rim);
    HBRUSH brush = CreateSolidBrush(fill);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    Ellipse(dc, left, top, left + side, top + side);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

}  // namespace

std::wstring Widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int length = Clamped(utf8.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (needed <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(needed), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, &wide[0], needed);
    return wide;
}

std::string Narrow(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    const int length = Clamped(wide.size());
    const int needed =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return {};
    std::string utf8(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &utf8[0], needed, nullptr, nullptr);
    return utf8;
}

void ShowMessageBox(HWND owner, const std::string &title, const std::string &message)
{
    HWND window = OwnerWindow(owner);
    // Without an owner the box still holds every window of the program.
    const UINT modality = window ? MB_APPLMODAL : MB_TASKMODAL;
    MessageBoxW(window, Shown(message).c_str(), Shown(title).c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND | modality);
}

int ShowConfirmBox(HWND owner, const std::string &title, const std::string &message)
{
    HWND window = OwnerWindow(owner);
    const UINT modality = window ? MB_APPLMODAL : MB_TASKMODAL;
    // No is the default: a stray Enter must not leave a device half written.
    const int answer =
        MessageBoxW(window, Shown(message).c_str(), Shown(title).c_str(),
                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND | modality);
    if (answer == 0)
        return 1;  // no box could be shown: nobody can be asked
    return answer == IDYES ? 1 : 0;
}

int ShowFileOpenDialog(HWND owner, const std::string &directory, const std::string &defaultSpec,
                       const std::string &typeList, const std::string &title, std::string *path)
{
    return FileDialog(false, owner, directory, defaultSpec, typeList, title, path);
}

int ShowFileSaveDialog(HWND owner, const std::string &directory, const std::string &defaultName,
                       const std::string &typeList, const std::string &title, std::string *path)
{
    return FileDialog(true, owner, directory, defaultName, typeList, title, path);
}

COLORREF ColourOf(int valColour)
{
    return RGB((valColour >> 16) & 0xFF, (valColour >> 8) & 0xFF, valColour & 0xFF);
}

// Each pixel's share of the circle, the rim and a soft highlight at the
// upper left is computed from its distance to their edges, so the lamp is
// smooth at any size, and blended over what the control's background is.
void PaintLed(HDC dc, const RECT &rect, int valColour, UINT dpi)
{
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (dc == nullptr || width <= 0 || height <= 0)
        return;
    const double scale = (dpi == 0 ? USER_DEFAULT_SCREEN_DPI : dpi) / 96.0;
    const int side = std::min(width, height);
    const int left = rect.left + (width - side) / 2;
    const int top = rect.top + (height - side) / 2;
    const COLORREF fillColour = ColourOf(valColour);
    const Rgb fill = RgbOf(fillColour);
    const Rgb rim = Mix(fill, {0, 0, 0}, 0.55);
    const double rimWidth = std::max(1.0, scale);
    if (side > kMaxSmoothLedSide) {
        PaintPlainLed(dc, left, top, side, fillColour,
                      RGB(Channel(rim.r), Channel(rim.g), Channel(rim.b)),
                      static_cast<int>(std::lround(rimWidth)));
        return;
    }

    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = side;
    info.bmiHeader.biHeight = -side;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC memory = bitmap ? CreateCompatibleDC(dc) : nullptr;
    if (!bitmap || !memory || !bits) {
        if (memory)
            DeleteDC(memory);
        if (bitmap)
            DeleteObject(bitmap);
        PaintPlainLed(dc, left, top, side, fillColour,
                      RGB(Channel(rim.r), Channel(rim.g), Channel(rim.b)),
                      static_cast<int>(std::lround(rimWidth)));
        return;
    }
    const double centre = side / 2.0;
    const double radius = centre - 0.5 * scale;
    const double highlightX = centre - 0.35 * radius;
    const double highlightRadius = 0.38 * radius;
    auto *pixels = static_cast<std::uint32_t *>(bits);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            const double d = std::hypot(px - centre, py - centre);
            const double alpha = Coverage(radius, d);
            std::uint32_t value = 0;
            if (alpha > 0.0) {
                const double inner = Coverage(radius - rimWidth, d);
                Rgb c = Mix(rim, fill, inner);
                const double h = std::max(0.0, 1.0 - std::hypot(px - highlightX, py - highlightX) /
                                                         highlightRadius);
                c = Mix(c, {255, 255, 255}, h * h * 0.6 * inner);
                // Premultiplied, as the alpha blend takes it.
                value = (static_cast<std::uint32_t>(Channel(alpha * 255)) << 24) |
                        (static_cast<std::uint32_t>(Channel(c.r * alpha)) << 16) |
                        (static_cast<std::uint32_t>(Channel(c.g * alpha)) << 8) |
                        Channel(c.b * alpha);
            }
            pixels[static_cast<size_t>(y) * side + x] = value;
        }
    }
    HGDIOBJ old = SelectObject(memory, bitmap);
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    GdiAlphaBlend(dc, left, top, side, side, memory, 0, 0, side, side, blend);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(bitmap);
}

}  // namespace korvex::win32
