/*
 * Turns a reset description into a list of line changes and waits, and back into text. A preset
 * name is first replaced by its step text, so presets and hand-written sequences take the same
 * path: the text is cut at commas, and each piece is checked and converted on its own. The first
 * bad piece ends the parse with a reason that quotes the whole input, and the caller's list
 * changes only on success. The code keeps no changing state between calls.
 */
#include "state/line_reset.h"

#include <cctype>

namespace {

const char SYNTAX[] =
    "dtr, rts, dtr-rts or steps like D1R0,W100,D0,W50 (D DTR, R RTS: 1 asserted, 0 "
    "released; W a wait in milliseconds)";

// These texts must satisfy parseStep, since they are parsed like typed input.
const struct {
    const char *name;
    const char *steps;
} PRESETS[] = {
    {"dtr", "D1,W100,D0,W50"},
    {"rts", "R1,W100,R0,W50"},
    {"dtr-rts", "D0R1,W100,D1R0,W50,D0R0"},
};

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a signed char above 127 would give.
std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One step of a sequence; false with the reason.
bool parseStep(const std::string &item, LineResetStep *step, std::string *why)
{
    if (item.empty()) {
        *why = "an empty step";
        return false;
    }
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
    if (first == 'W') {
        const std::string digits = item.substr(1);
        // The order protects std::stoi, which throws on text without digits and on overflow. At
        // most five digits reach it, so "W99999" is converted and refused by the range, while
        // "W000100" is refused for its length.
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(digits) > LINE_RESET_MAX_WAIT_MS) {
            *why = "'" + item + "': a wait is W and 0 to " +
                   std::to_string(LINE_RESET_MAX_WAIT_MS) + " milliseconds";
            return false;
        }
        step->waitMs = std::stoi(digits);
        return true;
    }
    // Reads letter and value in pairs: "D1R0" sets dtr to 1 at k = 0 and rts to 0 at k = 2. An odd
    // tail as in "D1R" gets '\0' as its value and is refused.
    for (std::size_t k = 0; k < item.size(); k += 2) {
        const char line = static_cast<char>(std::toupper(static_cast<unsigned char>(item[k])));
        int *target = line == 'D' ? &step->dtr : line == 'R' ? &step->rts : nullptr;
        const char value = k + 1 < item.size() ? item[k + 1] : '\0';
        if (target == nullptr || (value != '0' && value != '1')) {
            *why = "'" + item + "': a step sets D or R to 1 or 0, or waits (W)";
            return false;
        }
        // -1 still means untouched here, so "D1D0" is refused instead of the last value winning.
        if (*target != -1) {
            *why = "'" + item + "' sets " + (line == 'D' ? "DTR" : "RTS") + " twice";
            return false;
        }
        *target = value - '0';
    }
    return true;
}

}  // namespace

bool parseLineReset(const std::string &text, LineReset *reset, std::string *why)
{
    std::string steps = text;
    for (const auto &preset : PRESETS)
        if (lower(text) == preset.name)
            steps = preset.steps;
    LineReset parsed;
    std::size_t begin = 0;
    // Runs at least once, so an empty text fails as an empty step, and so does the piece after a
    // trailing comma ("D1,").
    for (;;) {
        const std::size_t end = steps.find(',', begin);
        LineResetStep step;
        std::string reason;
        // On the last piece end is npos; the count is then larger than what is left, and substr
        // stops at the end of the text.
        if (!parseStep(steps.substr(begin, end - begin), &step, &reason)) {
            *why = "'" + text + "' is not " + SYNTAX + ": " + reason;
            return false;
        }
        parsed.push_back(step);
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    *reset = parsed;
    return true;
}

// Writes one normal form: "r0d1,w007" parses and comes back as "D1R0,W7". An empty list gives "",
// which parseLineReset does not accept.
std::string lineResetText(const LineReset &reset)
{
    std::string text;
    for (const LineResetStep &step : reset) {
        if (!text.empty())
            text += ",";
        if (step.isWait()) {
            text += "W" + std::to_string(step.waitMs);
            continue;
        }
        if (step.dtr >= 0)
            text += "D" + std::to_string(step.dtr);
        if (step.rts >= 0)
            text += "R" + std::to_string(step.rts);
    }
    return text;
}
