/*
 * Turns a semicolon-separated type list into dialog filters and derives a default extension from
 * them. FileTypeFilters splits and trims the entries, gathers plain patterns into one filter,
 * keeps entries with a parenthesised pattern list as filters of their own, and ends with all
 * files. DefaultExtension looks at the first filter alone, so the order built here decides its
 * answer.
 */
#include "file_type_list.h"

#include <cctype>

namespace korvex {
namespace {

// The casts matter: std::isspace is undefined for a negative char, which bytes above 0x7F can be.
std::string Trimmed(const std::string &s)
{
    size_t begin = 0, end = s.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(s[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1])))
        --end;
    return s.substr(begin, end - begin);
}

// Gives one part more than there are separators, empty ones included: ";;" gives three. Callers
// drop the empty parts.
std::vector<std::string> Split(const std::string &s, const char *separators)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : s) {
        if (std::string(separators).find(c) != std::string::npos) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

bool EqualsIgnoringCase(const std::string &a, const char *b)
{
    size_t k = 0;
    for (; k < a.size() && b[k]; ++k)
        if (std::tolower(static_cast<unsigned char>(a[k])) !=
            std::tolower(static_cast<unsigned char>(b[k])))
            return false;
    return k == a.size() && !b[k];
}

}  // namespace

std::vector<FileTypeFilter> FileTypeFilters(const std::string &typeList)
{
    std::vector<std::string> patterns;
    std::vector<FileTypeFilter> named;
    for (const std::string &entry : Split(typeList, ";")) {
        const std::string t = Trimmed(entry);
        const size_t open = t.find('(');
        // With '(' found and ')' last, open is at most size - 2, so the length below cannot wrap.
        // "Logs (*.log)" has size 12 and open 5, which leaves the 5 characters "*.log".
        if (open != std::string::npos && t.size() > 1 && t.back() == ')') {
            FileTypeFilter f;
            f.name = t;
            for (const std::string &p : Split(t.substr(open + 1, t.size() - open - 2), " ;,"))
                if (!Trimmed(p).empty())
                    f.patterns.push_back(Trimmed(p));
            if (!f.patterns.empty())
                named.push_back(f);
        } else if (!t.empty() && t != "*" && t != "*.*") {
            patterns.push_back(t);
        }
    }
    std::vector<FileTypeFilter> filters;
    if (!patterns.empty()) {
        FileTypeFilter f;
        // The first pattern alone decides the name, in any letter case.
        f.name = EqualsIgnoringCase(patterns.front(), "*.hex") ? "HEX files" : "Matching files";
        f.name += " (";
        for (size_t k = 0; k < patterns.size(); ++k)
            f.name += (k ? " " : "") + patterns[k];
        f.name += ")";
        f.patterns = patterns;
        filters.push_back(f);
    }
    filters.insert(filters.end(), named.begin(), named.end());
    filters.push_back({"All files (*.*)", {"*.*"}});
    return filters;
}

std::string DefaultExtension(const std::vector<FileTypeFilter> &filters)
{
    if (filters.empty() || filters.front().patterns.empty())
        return "";
    const std::string &p = filters.front().patterns.front();
    if (p.size() < 3 || p.compare(0, 2, "*.") != 0)
        return "";
    const std::string ext = p.substr(2);
    // A wildcard or a second dot gives no extension: "*.tar.gz" leaves "tar.gz" and is refused, as
    // is the "*" left from "*.*".
    for (char c : ext)
        if (c == '*' || c == '?' || c == '.')
            return "";
    return ext;
}

}  // namespace korvex
