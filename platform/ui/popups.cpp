// Pop-ups: handed to the installed view; without one a message goes to
// stderr and no file is chosen.

#include "panel_model_internal.h"
#include "userint.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace korvex;
using namespace korvex::store;

// Passes each request to the view installed at that moment and turns its answer into a return
// code. Null texts become empty strings before they reach the view. Without a view every call
// still returns: a message is printed, a file choice reports that none was selected, and a
// confirmation counts as given. The shared pointer held during a call keeps the view alive until
// its pop-up returns. The file calls touch the caller's buffer only after a positive result and a
// check that the path fits.
int MessagePopup(const char *title, const char *message)
{
    if (std::shared_ptr<View> view = CurrentView()) {
        view->messagePopup(title ? title : "", message ? message : "");
    } else {
        std::fprintf(stderr, "%s: %s\n", title ? title : "", message ? message : "");
    }
    return 0;
}

int StartupErrorPopup(const char *title, const char *message)
{
    // Without a view nothing is printed here, unlike MessagePopup, and the result is 0 either way.
    if (std::shared_ptr<View> view = CurrentView())
        view->startupErrorPopup(title ? title : "", message ? message : "");
    return 0;
}

int PopupsAreSeen(void)
{
    std::shared_ptr<View> view = CurrentView();
    // Having a view is not enough: it must also report that its windows are seen.
    return view && view->windowsAreSeen() ? 1 : 0;
}

int FileSelectPopup(const char *defaultDirectory, const char *defaultFileSpec,
                    const char *fileTypeList, const char *title, int, int, int, int allowCancel,
                    int, char *pathBuffer, size_t pathBufferSize)
{
    std::shared_ptr<View> view = CurrentView();
    if (!view)
        return VAL_NO_FILE_SELECTED;
    std::string path;
    int result = view->fileSelectPopup(
        defaultDirectory ? defaultDirectory : "", defaultFileSpec ? defaultFileSpec : "",
        fileTypeList ? fileTypeList : "", title ? title : "", allowCancel != 0, &path);
    if (result <= 0)
        return result;
    // The size leaves out the terminating zero, so a path of 10 characters needs a buffer of at
    // least 11 bytes.
    if (pathBuffer == nullptr || path.size() >= pathBufferSize)
        return UiFail(UiFault::kPathTooLong);
    copyOut(pathBuffer, pathBufferSize, path);
    return result;
}

int FileSaveSelectPopup(const char *defaultDirectory, const char *defaultFileName,
                        const char *fileTypeList, const char *title, char *pathBuffer,
                        size_t pathBufferSize)
{
    std::shared_ptr<View> view = CurrentView();
    if (!view)
        return VAL_NO_FILE_SELECTED;
    std::string path;
    const int result = view->fileSavePopup(
        defaultDirectory ? defaultDirectory : "", defaultFileName ? defaultFileName : "",
        fileTypeList ? fileTypeList : "", title ? title : "", &path);
    if (result <= 0)
        return result;
    // A cut path would name another file.
    if (pathBuffer == nullptr || path.size() >= pathBufferSize)
        return UiFail(UiFault::kPathTooLong);
    // The extra byte copies the terminating zero; the check above made room for it.
    std::memcpy(pathBuffer, path.c_str(), path.size() + 1);
    return result;
}

int ConfirmPopup(const char *title, const char *message)
{
    std::shared_ptr<View> view = CurrentView();
    // With nobody to ask, the answer is yes, so a caller must not take 1 as proof that an operator
    // agreed.
    if (!view)
        return 1;
    return view->confirmPopup(title ? title : "", message ? message : "") != 0 ? 1 : 0;
}
