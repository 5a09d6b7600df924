// The pop-ups that ask for a file to write and for a yes or a no.

#include "panel_model.h"
#include "userint.h"

#include <cstring>
#include <memory>
#include <string>

using korvex::CurrentView;
using korvex::View;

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
        return UIE_PATH_TOO_LONG;
    std::memcpy(pathBuffer, path.c_str(), path.size() + 1);
    return result;
}

int ConfirmPopup(const char *title, const char *message)
{
    std::shared_ptr<View> view = CurrentView();
    if (!view)
        return 1;
    return view->confirmPopup(title ? title : "", message ? message : "") != 0 ? 1 : 0;
}
