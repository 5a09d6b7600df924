// What the Win32 view needs beside its controls: text conversion, the
// standard pop-ups, the status LED and the help document.
#pragma once

#include <string>
#include <windows.h>

namespace korvex::win32 {

std::wstring Widen(const std::string &utf8);   // UTF-8 -> UTF-16; invalid bytes -> U+FFFD
std::string Narrow(const std::wstring &wide);  // UTF-16 -> UTF-8

// MessagePopup / ConfirmPopup: owner may be null. Confirm returns 1 for yes, 0 for no.
void ShowMessageBox(HWND owner, const std::string &title, const std::string &message);
int ShowConfirmBox(HWND owner, const std::string &title, const std::string &message);

// FileSelectPopup / FileSaveSelectPopup, same arguments and results as View's
// (typeList like "*.hex;*.ihx"):
// VAL_EXISTING_FILE_SELECTED / VAL_NEW_FILE_SELECTED / VAL_NO_FILE_SELECTED.
int ShowFileOpenDialog(HWND owner, const std::string &directory, const std::string &defaultSpec,
                       const std::string &typeList, const std::string &title, std::string *path);
int ShowFileSaveDialog(HWND owner, const std::string &directory, const std::string &defaultName,
                       const std::string &typeList, const std::string &title, std::string *path);

// The status LED, owner-drawn: a filled circle of the colour (a VAL_* colour of userint.h)
// with a dark rim, sized to rect, sharp at any dpi.
void PaintLed(HDC dc, const RECT &rect, int valColour, UINT dpi);
COLORREF ColourOf(int valColour);

// The help document: a read-only rich edit (RICHEDIT50W, Msftedit.dll loaded once) showing the
// HTML subset of the resource file's "document"/"richText" texts: headings h1-h3, paragraphs,
// ul/ol lists, b/strong, i/em, code/tt (monospace), br, a (as text), entities &amp; &lt; &gt;
// &quot; &#N; &nbsp;. Unknown tags are dropped, their text kept.
HWND CreateDocumentView(HWND parent, int id, DWORD style);
void SetDocumentHtml(HWND documentView, const std::string &html, HFONT baseFont, UINT dpi);

}  // namespace korvex::win32
