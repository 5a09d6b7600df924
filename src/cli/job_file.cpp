// Job files: an INI file with one [job] section whose keys are the long
// options of the run, and the CRC-32 of each firmware file's image.

#include "job_file.h"

#include "hex_info.h"
#include "inifile.h"
#include "jobs/firmware_file.h"
#include "store/unit_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace {

// Headers are lower-cased before they are compared with this, so it has to stay lower case itself;
// [JOB] in a file then matches too.
const char SECTION[] = "job";

// The options a job keeps, in the order they are written and run.
const char *const KEPT[] = {
    "port",
    "baud",
    "rs485",
    "no-rs485",
    "rs485-rts",
    "prestring",
    "prestring-hex",
    "no-prestring",
    "wait",
    "reset",
    "flash",
    "eeprom",
    "crc32-at",
    "eeprom-crc32-at",
    "crc32-overwrite",
    "serial",
    "serial-eeprom",
    "serial-file",
    "serial-start",
    "serial-overwrite",
    "store",
    "product",
    "station",
    "operator",
    "retries",
    "start",
    "loop",
    "next",
    "log-csv",
};
// Options that take no value. saveJob writes them as 1 and loadJob turns them back into a bare
// --name; a switch kept in KEPT but missing here would be handed to the parser as --name=value
// instead.
const char *const SWITCHES[] = {
    "rs485",         "no-rs485",         "rs485-rts", "no-prestring", "crc32-overwrite",
    "serial-eeprom", "serial-overwrite", "start",     "loop",
};
// Output options: they change how a run is told, not what it does.
const char *const OUTPUT[] = {"quiet", "verbose", "progress", "progress-fd"};

// Takes the array by reference so that its length is deduced and the lists need no end marker. The
// match is exact and case-sensitive, so keys read from a file are lower-cased first.
template <size_t N>
bool listed(const char *const (&list)[N], const std::string &name)
{
    // One side is a std::string, so this compares the text and not the pointers.
    return std::find_if(std::begin(list), std::end(list),
                        [&](const char *entry) { return name == entry; }) != std::end(list);
}

std::string absolute(const std::string &path)
{
    std::error_code error;
    // Resolved against the current folder, then tidied as text alone: in /work, "a/../app.hex"
    // becomes "/work/app.hex" without following links. If the current folder cannot be told, the
    // path is kept as given.
    const std::filesystem::path full = std::filesystem::absolute(path, error);
    return error ? path : full.lexically_normal().string();
}

// FILE or FILE@ADDR with FILE made absolute, the address as given.
std::string absoluteFirmware(const std::string &text)
{
    FirmwareArgument argument;
    std::string why;
    // Text that does not parse, or has no address, is taken as a path in full.
    if (!parseFirmwareArgument(text, &argument, &why) || !argument.hasAddress)
        return absolute(text);
    // Relies on argument.path being the leading part of text: for "app.bin@0x100" the path has 7
    // characters, so "@0x100" is appended unchanged.
    return absolute(argument.path) + text.substr(argument.path.size());
}

std::string hex32(uint32_t value)
{
    // The result takes 10 characters and the terminator, so 16 is enough. The zero padding
    // matters, as loadJob compares this text: 0x1A2B gives "0x00001A2B".
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string trim(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    // A character other than a blank exists here, so the second search cannot fail. For " a b "
    // first is 1 and the last is 3, which gives length 3.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "port2", "port3", ...: a station's further ports, after "port".
bool isFurtherPort(const std::string &key)
{
    // The size test comes first so that key[4] exists. "port2" and "port10" pass; "port", "port1",
    // "port02" and "port2a" do not, so each further port has one spelling.
    return key.size() > 4 && key.compare(0, 4, "port") == 0 &&
           key.find_first_not_of("0123456789", 4) == std::string::npos && key[4] != '0' &&
           key != "port1";
}

// The job file line by line: every line a section header, an item of a
// known key, a comment or empty. The line of each key in *lines.
bool checkLines(const std::string &path, std::map<std::string, int> *lines, std::string *message)
{
    // Reads the file on its own, apart from the IniText, to get line numbers and to refuse lines
    // that are not understood. Binary mode is why a '\r' before the line end is dropped below.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int number = 0;
    std::string section;
    bool sawSection = false;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string text = trim(line);
        const std::string where = "line " + std::to_string(number) + ": ";
        if (text.empty() || text[0] == ';' || text[0] == '#')
            continue;
        if (text[0] == '[') {
            // A lone "[" fails here as well, so the text has at least two characters when size() -
            // 2 is taken below.
            if (text.back() != ']') {
                *message = where + "a section header without its ']'";
                return false;
            }
            section = lower(trim(text.substr(1, text.size() - 2)));
            if (section != SECTION) {
                *message = where + "unknown section [" + section + "] (a job has only [job])";
                return false;
            }
            sawSection = true;
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them.
        const size_t equals = text.find('=');
        if (equals == std::string::npos) {
            *message = where + "not a 'key = value' line";
            return false;
        }
        if (!sawSection) {
            *message = where + "an item before the [job] section";
            return false;
        }
        std::string key = lower(trim(text.substr(0, equals)));
        // A long value is kept as "key Line0001 = ..." pieces.
        const size_t piece = key.find(" line");
        // The key is lower-case by now, so "prestring Line0001" is cut at " line" and counts as
        // "prestring".
        if (piece != std::string::npos)
            key = trim(key.substr(0, piece));
        // The two CRC keys are accepted apart from KEPT because they are no options: loadJob
        // compares them and never passes them to the parser.
        if (!listed(KEPT, key) && key != "flash-crc32" && key != "eeprom-crc32" &&
            !isFurtherPort(key)) {
            *message = where + "unknown key '" + key + "'";
            return false;
        }
        // emplace leaves an existing entry alone, so a key in several pieces, or given twice,
        // reports its first line.
        lines->emplace(key, number);
    }
    if (!sawSection) {
        *message = "no [job] section";
        return false;
    }
    return true;
}

// Leaves *value untouched and returns false when the key is not found.
bool readValue(const IniText &ini, const std::string &key, std::string *value)
{
    std::unique_ptr<char[]> text;
    if (Ini_GetStringCopy(ini, SECTION, key.c_str(), &text) != 1)
        return false;
    *value = text.get();
    return true;
}

// Builds an argv for the command-line parser, so that job items obey the same rules as typed
// options. Returns the parser's result, 0 when the arguments are accepted.
int parseArguments(const std::vector<std::string> &arguments, FlashOptions *options,
                   std::string *message)
{
    std::vector<char *> argv;
    static char program[] = "korvex-flash";
    argv.push_back(program);
    // The pointers borrow from arguments, which must stay unchanged until the parser returns.
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    // The closing null is not counted: argc is the arguments plus the program name.
    argv.push_back(nullptr);
    return parseFlashOptions(static_cast<int>(arguments.size() + 1), argv.data(), options, message);
}

// The image CRC-32 of each firmware file of the options, as --info shows it.
bool imageCrcs(const FlashOptions &options, HexImageSummary *flash, HexImageSummary *eeprom,
               std::string *message)
{
    // Whether the file was missing or unusable makes no difference here: both callers return
    // EXIT_FILE_UNUSABLE.
    bool notOpened = false;
    return checkFirmwareFiles(options, flash, eeprom, message, &notOpened);
}

}  // namespace

// The checks come first and the write last, so a refused option or an unusable firmware file
// leaves the target job file untouched.
int saveJob(const FlashOptions &options, std::string *message)
{
    // Output options pass this check but are not written, since the loop below goes by KEPT.
    for (const auto &[name, value] : options.given)
        if (!listed(KEPT, name) && !listed(OUTPUT, name)) {
            *message = "--save-job does not keep --" + name;
            return EXIT_USAGE;
        }
    // loadJob adds --no-settings, so a port known only from the settings would be lost to the job.
    if (!options.portGiven) {
        *message = "--save-job needs --port (a job reads no settings file)";
        return EXIT_USAGE;
    }
    HexImageSummary flash;
    HexImageSummary eeprom;
    if (!imageCrcs(options, &flash, &eeprom, message))
        return EXIT_FILE_UNUSABLE;

    IniText ini = Ini_New(0);
    int ports = 0;
    for (const char *key : KEPT)
        for (const auto &[name, value] : options.given) {
            // A job never starts a sequence: --serial-start makes the
            // counter file now, when it is missing, and stays out of the job.
            if (name != key || name == "serial-start")
                continue;
            // A station's ports: port, port2, port3, ... in the order given.
            if (name == "port" && ++ports > 1) {
                const std::string further = "port" + std::to_string(ports);
                Ini_PutString(ini, SECTION, further.c_str(), value.c_str());
                continue;
            }
            std::string text = value;
            if (listed(SWITCHES, name))
                text = "1";
            else if (name == "flash" || name == "eeprom")
                text = absoluteFirmware(value);
            else if (name == "serial-file" || name == "log-csv" ||
                     (name == "store" && storePlaceOf(value) == StorePlace::Sqlite))
                text = absolute(value);
            Ini_PutString(ini, SECTION, key, text.c_str());
            if (name == "flash")
                Ini_PutString(ini, SECTION, "flash-crc32", hex32(flash.crc32).c_str());
            if (name == "eeprom")
                Ini_PutString(ini, SECTION, "eeprom-crc32", hex32(eeprom.crc32).c_str());
        }
    std::string reason;
    if (Ini_WriteToFile(ini, options.saveJobFile.c_str(), &reason) < 0) {
        *message = "--save-job: " + options.saveJobFile + ": " + reason;
        return EXIT_FILE_UNUSABLE;
    }
    return EXIT_DONE;
}

// Values come from the IniText, line numbers and strict checks from checkLines; the items are then
// parsed again as command-line arguments. main passes the same object as given and job, so *job is
// assigned last, and a failure leaves it as it was.
int loadJob(const FlashOptions &given, FlashOptions *job, std::string *message,
            std::vector<std::string> *notices)
{
    for (const auto &[name, value] : given.given)
        if (!listed(OUTPUT, name)) {
            *message = "--" + name +
                       " would change the job: only -q, -v, --progress=json and --progress-fd "
                       "go with --job";
            return EXIT_USAGE;
        }
    if (!given.saveJobFile.empty()) {
        *message = "use only one of --job and --save-job";
        return EXIT_USAGE;
    }
    const std::string &path = given.jobFile;
    const std::string named = "job file " + path + ": ";
    IniText ini = Ini_New(0);
    std::string reason;
    if (Ini_ReadFromFile(ini, path.c_str(), &reason) < 0) {
        *message = named + "the file " + reason;
        return EXIT_FILE_UNUSABLE;
    }
    std::map<std::string, int> lines;
    if (!checkLines(path, &lines, message)) {
        *message = named + *message;
        return EXIT_FILE_UNUSABLE;
    }
    auto at = [&](const std::string &key) { return "line " + std::to_string(lines[key]) + ": "; };

    // Filled in step: arguments[k] comes from keys[k], which lets a parse error be traced to its
    // line.
    std::vector<std::string> arguments;
    std::vector<std::string> keys;
    for (const char *key : KEPT) {
        std::string value;
        if (!readValue(ini, key, &value))
            continue;
        // Kept by older jobs. Run from another folder, or with the counter
        // file gone, it would give numbers that were already given.
        if (std::string(key) == "serial-start") {
            if (notices)
                notices->push_back(named + at(key) +
                                   "serial-start is ignored: a job goes on from its counter "
                                   "file and never starts a serial sequence over");
            continue;
        }
        if (listed(SWITCHES, key)) {
            // "0" is refused too; a switch is turned off by leaving it out.
            if (value != "1") {
                *message = named + at(key) + key + " is a switch: 1, or left out";
                return EXIT_FILE_UNUSABLE;
            }
            arguments.push_back(std::string("--") + key);
        } else {
            // Joined with '=' into one argument, so a value with spaces or a leading dash stays
            // with its option.
            arguments.push_back(std::string("--") + key + "=" + value);
        }
        keys.push_back(key);
        // Runs for "port" alone and stops at the first gap: with port, port2 and port4 it ends at
        // port3, and port4 is refused below.
        for (int further = 2; std::string(key) == "port"; ++further) {
            const std::string name = "port" + std::to_string(further);
            if (!readValue(ini, name, &value))
                break;
            arguments.push_back("--port=" + value);
            keys.push_back(name);
        }
    }
    // Numbered in a row from port2: one left out would lose the ports after it.
    for (const auto &[key, line] : lines)
        if (isFurtherPort(key) && std::find(keys.begin(), keys.end(), key) == keys.end()) {
            *message = named + "line " + std::to_string(line) + ": " + key +
                       " without every port before it (port, port2, ...)";
            return EXIT_FILE_UNUSABLE;
        }
    // Has no partner in keys, so it goes in after the loop; the search below runs to keys.size()
    // and does not reach it.
    arguments.push_back("--no-settings");
    FlashOptions options;
    if (parseArguments(arguments, &options, message) != 0) {
        // The line of the item that is wrong on its own, when one is.
        for (size_t k = 0; k < keys.size(); ++k) {
            FlashOptions alone;
            std::string why;
            // Each item is parsed alone, and its line is named only when it gives the very same
            // message. A fault that arises from two items together is reported without a line.
            if (parseArguments({arguments[k]}, &alone, &why) != 0 && why == *message) {
                *message = named + at(keys[k]) + *message;
                return EXIT_FILE_UNUSABLE;
            }
        }
        *message = named + *message;
        return EXIT_FILE_UNUSABLE;
    }
    if (!options.portGiven) {
        *message = named + "no port";
        return EXIT_FILE_UNUSABLE;
    }

    HexImageSummary flash;
    HexImageSummary eeprom;
    std::string why;
    if (!imageCrcs(options, &flash, &eeprom, &why)) {
        *message = named + why;
        return EXIT_FILE_UNUSABLE;
    }
    for (const bool isFlash : {true, false}) {
        const std::string &file = isFlash ? options.flashFile : options.eepromFile;
        if (file.empty())
            continue;
        const std::string key = isFlash ? "flash-crc32" : "eeprom-crc32";
        std::string stored;
        if (!readValue(ini, key, &stored)) {
            *message = named + at(isFlash ? "flash" : "eeprom") + "no " + key + " for " + file;
            return EXIT_FILE_UNUSABLE;
        }
        const uint32_t crc = isFlash ? flash.crc32 : eeprom.crc32;
        // Compared as text without regard to case: "0x00ab12cd" matches 0x00AB12CD, but the same
        // number without its leading zeros does not.
        if (lower(stored) != lower(hex32(crc))) {
            *message = named + "the firmware file " + file +
                       " changed: the CRC-32 of its image is " + hex32(crc) + ", the job has " +
                       stored;
            return EXIT_FILE_UNUSABLE;
        }
    }
    // The options were parsed from the job alone, so the output choices of this call are carried
    // over here.
    options.quiet = given.quiet;
    options.verbose = given.verbose;
    options.progressJson = given.progressJson;
    options.progressFd = given.progressFd;
    // path refers to given.jobFile, so it is copied before *job, possibly the same object, is
    // overwritten.
    options.jobFile = path;
    options.describeStationJob = given.describeStationJob;
    *job = options;
    return EXIT_DONE;
}
