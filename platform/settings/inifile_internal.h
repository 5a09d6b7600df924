// Internal to the INI-file library and its tests: the file's text without
// the file.
#pragma once

#include <cstddef>
#include <string>

#include "inifile.h"

// As Ini_ReadFromFile, from `size` bytes in memory.
int Ini_ReadFromMemory(IniText &ini, const char *data, std::size_t size) noexcept;

// The exact bytes that Ini_WriteToFile puts in the file.
int Ini_WriteToString(const IniText &ini, std::string *text) noexcept;
