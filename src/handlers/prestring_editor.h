// The pre-string editor: config.preString shown and edited as text or as
// hexadecimal digits.
#pragma once

#include <cstddef>

// Shows config.preString in its field in the current form.
void showPreString(void);
// The form's radio buttons from the form flags, or the text form where the
// field shows as text a pre-string too long for the hex form.
void showPreStringForm(void);

// Pre-string forms: bytes to "%2x" digits and back (bounded by `size`).
void preStringToHex(const char *bytes, char *hex, size_t size);
void preStringFromHex(const char *hex, char *bytes, size_t size);
