// LoadPanel: reads a panel of the JSON resource file into its description and
// has the panel model build it.

#include "qt_resource.h"
#include "paths.h"
#include "readable_file.h"
#include "userint.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdio>
#include <string>

namespace korvex {
namespace {

std::string describeControl(const QJsonObject &c)
{
    // Runs before the number is checked, so an entry without one is named "control -1" in the
    // message.
    std::string d = "control " + std::to_string(c.value("number").toInt(-1));
    if (c.contains("constant"))
        d += " (" + c.value("constant").toString().toStdString() + ")";
    return d;
}

std::string text(const QJsonObject &o, const char *key)
{
    // A missing key and a value that is not a string both come back as an empty string, without an
    // error.
    return o.value(key).toString().toStdString();
}

// Fills `description` from a panel entry; false with `error` set when the entry's
// shape is wrong (the panel model checks kinds, numbers and handler names).
bool readPanel(const QJsonObject &entry, const std::string &where, PanelDescription &description,
               std::string &error)
{
    // On failure the description may be left half filled, so a caller must drop it when this
    // returns false.
    description.id = entry.value("id").toInt(0);
    description.title = text(entry, "title");
    description.callback = text(entry, "callback");
    description.resource = std::make_shared<const ResourceEntry>(ResourceEntry{entry});
    // Leaving "controls" out is allowed: the loop below then runs over an empty array and the
    // panel has no controls. Only a present value of another type is an error.
    if (!entry.value("controls").isArray() && entry.contains("controls")) {
        error = where + ": \"controls\" is not an array";
        return false;
    }
    for (const QJsonValue &value : entry.value("controls").toArray()) {
        if (!value.isObject()) {
            error = where + ": a control entry is not an object";
            return false;
        }
        const QJsonObject c = value.toObject();
        // Places nest as the reading goes deeper, for example "panel 3, control 12 (TABS), page 0,
        // control 4", so an error names the exact entry.
        const std::string here = where + ", " + describeControl(c);
        if (!c.value("number").isDouble()) {
            error = here + ": missing or non-integer \"number\"";
            return false;
        }
        ControlDescription s;
        s.number = c.value("number").toInt();
        s.kind = text(c, "kind");
        s.constant = text(c, "constant");
        s.callback = text(c, "callback");
        s.label = text(c, "label");
        s.tooltip = text(c, "tooltip");
        // From here on, a key that is missing or has the wrong type quietly takes the default
        // given in the call.
        s.dimmed = c.value("dimmed").toBool(false);
        s.visible = c.value("visible").toBool(true);
        s.onColor = c.value("onColor").toInt(VAL_GREEN);
        s.offColor = c.value("offColor").toInt(VAL_GRAY);
        s.maxLength = c.value("maxLength").toInt(1023);
        s.minimum = c.value("min").toInt(0);
        s.maximum = c.value("max").toInt(0x7fffffff);
        s.interval = c.value("interval").toDouble(0.0);
        s.resource = std::make_shared<const ResourceEntry>(ResourceEntry{c});
        const QJsonValue initial = c.value("value");
        // The initial text is kept as Latin-1, one byte per character, whereas text() returns
        // UTF-8. A numeric "value" leaves it empty.
        s.text = initial.toString().toLatin1().toStdString();
        s.hasValue = initial.isDouble();
        // A slide keeps its fraction, such as 2.5. For the other kinds toInt takes whole numbers
        // only, so 2.5 becomes 0, as does a string, for which hasValue is false.
        s.value = s.kind == "slide" ? initial.toDouble(0.0) : initial.toInt(0);
        for (const QJsonValue &e : c.value("entries").toArray()) {
            const QJsonObject eo = e.toObject();
            // An element that is not an object still adds an entry, with an empty label and value
            // 0, so those after it keep their index.
            s.entries.push_back(
                {text(eo, "label"), eo.value("value").toInt(0), text(eo, "tooltip")});
        }
        // Pages have the shape of a panel, so readPanel calls itself for each, and a page may hold
        // tabs of its own. "pages" on another kind of control is ignored here.
        if (s.kind == "tab") {
            int pageNumber = 0;
            for (const QJsonValue &page : c.value("pages").toArray()) {
                if (!page.isObject()) {
                    error = here + ": a page entry is not an object";
                    return false;
                }
                PanelDescription pageDescription;
                const std::string pageWhere = here + ", page " + std::to_string(pageNumber);
                // The inner call has already set the error with its full place, so it is passed up
                // unchanged.
                if (!readPanel(page.toObject(), pageWhere, pageDescription, error))
                    return false;
                s.pages.push_back(std::move(pageDescription));
                ++pageNumber;
            }
        }
        description.controls.push_back(std::move(s));
    }
    return true;
}

std::string resourcePath(const char *fileName)
{
    // A null name is treated as an empty one, since std::string cannot be built from a null
    // pointer.
    std::string name = fileName ? fileName : "";
    // A name with either kind of slash counts as a path and is used as given; a relative one then
    // depends on the working directory.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return name;
    // A directory set here wins without a look at whether the file exists in it; the search below
    // is only for when none is set.
    std::string directory = ResourceDirectory();
    if (directory.empty()) {
        // Beside the program, else the installed data folder; when neither has
        // it, the name beside the program, for the message.
        const std::string found = FindDataFile(name.c_str());
        if (!found.empty())
            return found;
        directory = ProgramDirectory();
        if (directory.empty())
            return "(unknown program folder)/" + name;
    }
    return directory + "/" + name;
}

// Stores the message and hands the code back, so that LoadPanel can report and leave in one return
// statement.
int fail(const std::string &text, int code)
{
    SetLastUiErrorText(text);
    return code;
}

}  // namespace
}  // namespace korvex

int LoadPanel(int parentPanel, const char *fileName, int resourceId)
{
    using namespace korvex;
    // Nothing is cached: each call reads and parses the file again, even for another panel of the
    // same file.
    const std::string path = resourcePath(fileName);
    // Only a regular file, opened without blocking, and of a sensible size.
    std::string why;
    std::FILE *opened = OpenFileToRead(path.c_str(), "rb", kSmallFileMaxBytes, &why);
    QFile file;
    // Once open succeeds, the QFile owns the handle and closes it on every return below. If it
    // refuses the handle, that is still ours to close.
    if (!opened || !file.open(opened, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (opened)
            std::fclose(opened);
        return fail(path + ": " + (why.empty() ? "cannot be opened" : why), UIE_RESOURCE_FILE);
    }
    // One byte more than the limit is asked for, so that a longer result shows the file is too
    // large without reading the rest.
    const QByteArray bytes = file.read(kSmallFileMaxBytes + 1);
    if (bytes.size() > kSmallFileMaxBytes)
        return fail(path + ": is too large (more than " + std::to_string(kSmallFileMaxBytes) +
                        " bytes)",
                    UIE_RESOURCE_FILE);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // Report the line and column of the offset that the parser names.
        int line = 1, column = 1;
        for (int i = 0; i < parseError.offset && i < bytes.size(); ++i) {
            if (bytes[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return fail(path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                        parseError.errorString().toStdString(),
                    UIE_RESOURCE_FILE);
    }
    if (!document.isObject() || !document.object().value("panels").isArray())
        return fail(path + ": expected an object with a \"panels\" array", UIE_RESOURCE_FILE);

    for (const QJsonValue &p : document.object().value("panels").toArray()) {
        // The first entry with this id is taken and a later duplicate is never reached. Other
        // panels are not read, so a mistake in one of them does not stop this one from loading.
        if (p.isObject() && p.toObject().value("id").toInt(-1) == resourceId) {
            const std::string where = path + ": panel " + std::to_string(resourceId);
            PanelDescription description;
            std::string error;
            if (!readPanel(p.toObject(), where, description, error))
                return fail(error, UIE_RESOURCE_FILE);
            return LoadPanelFromDescription(parentPanel, description, where);
        }
    }
    return fail(path + ": no panel with resource id " + std::to_string(resourceId),
                UIE_RESOURCE_FILE);
}
