// Plain stand-ins for the view's extras: text conversion, the standard
// boxes, a flat LED and the document as plain text.

#include "win32_extras_win32.h"

#include "userint.h"

#include <commdlg.h>

#include <algorithm>

namespace korvex::win32 {

// Win32 calls here take UTF-16 while callers pass UTF-8, so text goes through Widen on the way in
// and a chosen path comes back through Narrow. The open and save dialogs share fileDialog and
// differ by one flag, which picks the system call and its checks. The LED is a plain GDI ellipse,
// and the document is a read-only edit control that receives HTML with its tags stripped. Nothing
// is kept between calls.
std::wstring Widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    // The first call only measures. With an explicit length no terminator is counted, so n is
    // exactly the size of the string filled below.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
    return utf8;
}

void ShowMessageBox(HWND owner, const std::string &title, const std::string &message)
{
    MessageBoxW(owner, Widen(message).c_str(), Widen(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

int ShowConfirmBox(HWND owner, const std::string &title, const std::string &message)
{
    // No is the default button, so a stray Enter gives 0, as does any result other than Yes.
    return MessageBoxW(owner, Widen(message).c_str(), Widen(title).c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES
               ? 1
               : 0;
}

static int fileDialog(bool save, HWND owner, const std::string &directory, const std::string &name,
                      const std::string &title, std::string *path)
{
    wchar_t buffer[4096] = L"";
    // A name with a star, such as "*.hex", is a pattern and no file to start with, so the name box
    // opens empty.
    const std::wstring start = Widen(name.find('*') == std::string::npos ? name : std::string());
    // Copies at most 4095 characters and always ends them with a NUL; the dialog later writes its
    // answer into the same buffer.
    lstrcpynW(buffer, start.c_str(), 4096);
    const std::wstring dir = Widen(directory);
    const std::wstring caption = Widen(title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = L"All files (*.*)\0*.*\0";
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = 4096;
    ofn.lpstrInitialDir = dir.empty() ? nullptr : dir.c_str();
    ofn.lpstrTitle = caption.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    const BOOL ok = save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn);
    // Cancel and a failed dialog both end here, with *path left untouched.
    if (!ok)
        return VAL_NO_FILE_SELECTED;
    if (path)
        *path = Narrow(buffer);
    // Looked up after the dialog closes: a save under a name not yet on disk gives the new-file
    // result.
    return GetFileAttributesW(buffer) != INVALID_FILE_ATTRIBUTES ? VAL_EXISTING_FILE_SELECTED
                                                                 : VAL_NEW_FILE_SELECTED;
}

int ShowFileOpenDialog(HWND owner, const std::string &directory, const std::string &defaultSpec,
                       const std::string &, const std::string &title, std::string *path)
{
    return fileDialog(false, owner, directory, defaultSpec, title, path);
}

int ShowFileSaveDialog(HWND owner, const std::string &directory, const std::string &defaultName,
                       const std::string &, const std::string &title, std::string *path)
{
    return fileDialog(true, owner, directory, defaultName, title, path);
}

COLORREF ColourOf(int valColour)
{
    // Takes 0xRRGGBB, while a COLORREF keeps red in the low byte: 0xFF8000 becomes RGB(255, 128,
    // 0), stored as 0x000080FF.
    return RGB((valColour >> 16) & 0xFF, (valColour >> 8) & 0xFF, valColour & 0xFF);
}

void PaintLed(HDC dc, const RECT &rect, int valColour, UINT)
{
    HBRUSH brush = CreateSolidBrush(ColourOf(valColour));
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldPen = SelectObject(dc, GetStockObject(BLACK_PEN));
    // The shorter side decides, so the shape stays a circle: a 20 by 16 rect gives a side of 15,
    // drawn from the top left corner.
    const int side = std::min<int>(rect.right - rect.left, rect.bottom - rect.top) - 1;
    Ellipse(dc, rect.left, rect.top, rect.left + side, rect.top + side);
    // The old objects go back first, because a brush must not be deleted while a DC still holds
    // it. The stock pen needs no deletion.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(brush);
}

HWND CreateDocumentView(HWND parent, int id, DWORD style)
{
    // Created with no size, so the caller has to place it. For a child window the menu argument
    // carries the control id.
    return CreateWindowExW(0, L"EDIT", L"", style | ES_MULTILINE | ES_READONLY, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           GetModuleHandleW(nullptr), nullptr);
}

void SetDocumentHtml(HWND documentView, const std::string &html, HFONT, UINT)
{
    // Characters between angle brackets are skipped and line breaks become spaces:
    // "<b>Hi</b>\nyou" shows as "Hi you".
    std::string text;
    bool inTag = false;
    for (char c : html) {
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        else if (!inTag)
            text += c == '\n' ? ' ' : c;
    }
    SetWindowTextW(documentView, Widen(text).c_str());
}

}  // namespace korvex::win32
