// The pre-string editor: the bytes in config.preString shown and edited as
// text or as hexadecimal digits ("%2x" per byte: a value below 0x10 gets a
// leading space, not a zero).

#include "handlers/prestring_editor.h"

#include "handlers/handlers.h"
#include "rules/availability.h"
#include "state/config.h"
#include "state/controls.h"

#include "userint.h"
#include "utility.h"

#include <cstring>

namespace {

// Two characters per byte: the hex form of more bytes than this does not fit
// the field's 1023 characters.
constexpr size_t kMaxHexFormBytes = (TEXT_FIELD_SIZE - 1) / 2;

// The form the pre-string field shows. It follows the form flags, except that a
// pre-string too long for the hex form is shown as text while the flags (and
// so the settings file) keep the form that was stored.
int preStringShownAsHex = 0;

bool hexFormFits(void)
{
    return std::strlen(config.preString) <= kMaxHexFormBytes;
}

void tellHexFormDoesNotFit(void)
{
    char message[256];
    Fmt(message,
        "The pre-string has %d bytes: its hex form (two digits a byte) holds at most %d bytes, "
        "so it is shown as text.",
        static_cast<int>(std::strlen(config.preString)), static_cast<int>(kMaxHexFormBytes));
    MessagePopup("korvex GUI Message", message);
}

// No check that c is a digit: any character yields a value (modulo 256).
// Codes of 0x80 and above rank below the letters, so they take the digit rule.
unsigned digitValue(unsigned char c)
{
    constexpr unsigned char kFirstHighCode = 0x80;
    if (c < kFirstHighCode && c >= 'a')
        return c - 'a' + 10u;
    if (c < kFirstHighCode && c >= 'A')
        return c - 'A' + 10u;
    return c - static_cast<unsigned>('0');
}

void setFormButtons(int ascii, int hex)
{
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING_ASCII, ascii);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING_HEX, hex);
}

}  // namespace

// Bytes to their hex form; `hex` holds at least 2 * strlen(bytes) + 1.
void preStringToHex(const char *bytes, char *hex, size_t size)
{
    size_t at = 0;
    for (const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes);
         *b && at + 2 < size; ++b)
        at += static_cast<size_t>(FmtN(hex + at, size - at, "%2x", *b));
    if (size)
        hex[at < size ? at : size - 1] = '\0';
}

// Hex digits, in pairs, to bytes. A pair of zero digits ends the bytes; a
// lone last digit counts as the low half of a byte of its own.
void preStringFromHex(const char *hex, char *bytes, size_t size)
{
    size_t out = 0;
    const size_t length = std::strlen(hex);
    for (size_t i = 0; i < length && out + 1 < size; i += 2) {
        const unsigned char high = static_cast<unsigned char>(hex[i]);
        unsigned value = (digitValue(high) * 16u) & 0xFF;
        if (i + 1 < length)
            value = (value + digitValue(static_cast<unsigned char>(hex[i + 1]))) & 0xFF;
        else
            value = digitValue(high) & 0xFF;
        if (value == 0)
            break;
        bytes[out++] = static_cast<char>(value);
    }
    if (size)
        bytes[out] = '\0';
}

void showPreString(void)
{
    // A pre-string too long for the hex form is shown as text, so that no
    // byte is lost; the operator is told why.
    preStringShownAsHex = config.flagPreStringIsHex == 1 && hexFormFits() ? 1 : 0;
    if (config.flagPreStringIsHex == 1 && !preStringShownAsHex)
        tellHexFormDoesNotFit();
    if (preStringShownAsHex) {
        char hex[TEXT_FIELD_SIZE];
        preStringToHex(config.preString, hex, sizeof hex);
        SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING, hex);
    } else {
        SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING, config.preString);
    }
}

void showPreStringForm(void)
{
    if (config.flagPreStringIsHex == 1 && !preStringShownAsHex)
        setFormButtons(1, 0);
    else
        setFormButtons(config.flagPreStringIsAscii, config.flagPreStringIsHex);
}

KORVEX_CTRL_CALLBACK(stringPreString)
{
    if (event != EVENT_COMMIT)
        return 0;
    char buffer[TEXT_FIELD_SIZE] = "";
    GetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING, buffer, sizeof buffer);
    std::lock_guard<std::mutex> lock(configMutex);
    if (preStringShownAsHex)
        preStringFromHex(buffer, config.preString, sizeof config.preString);
    else
        CopyText(config.preString, buffer);
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonPreStringAscii)
{
    if (event != EVENT_COMMIT)
        return 0;
    config.flagPreStringIsAscii = 1;
    config.flagPreStringIsHex = 0;
    preStringShownAsHex = 0;
    setFormButtons(1, 0);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING, config.preString);
    return 0;
}

KORVEX_CTRL_CALLBACK(buttonPreStringHex)
{
    if (event != EVENT_COMMIT)
        return 0;
    if (!hexFormFits()) {
        // Refused: the hex form would not fit the field. The text form stays.
        showPreStringForm();
        tellHexFormDoesNotFit();
        return 0;
    }
    config.flagPreStringIsAscii = 0;
    config.flagPreStringIsHex = 1;
    preStringShownAsHex = 1;
    setFormButtons(0, 1);
    char hex[TEXT_FIELD_SIZE];
    preStringToHex(config.preString, hex, sizeof hex);
    SetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING, hex);
    return 0;
}

KORVEX_CTRL_CALLBACK(toggleSendPreString)
{
    if (event != EVENT_COMMIT)
        return 0;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        config.flagSendPreString = config.flagSendPreString == 0 ? 1 : 0;
    }
    uiMayEnterPreString(1);
    return 0;
}

KORVEX_CTRL_CALLBACK(preStringWaitMilliseconds)
{
    int milliseconds;
    if (event == EVENT_COMMIT &&
        GetCtrlVal(tabMainPanelHandle, TABPAGE_PRESTRING_WAIT, &milliseconds) >= 0) {
        std::lock_guard<std::mutex> lock(configMutex);
        config.milliseconds = milliseconds;
    }
    return 0;
}
