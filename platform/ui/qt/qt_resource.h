// The resource file's entries as the Qt view keeps them: LoadPanel reads the
// JSON file into panel descriptions, and each panel and control carries its
// entry for the view's own attributes (layout, sizes, placeholders).
#pragma once

#include "panel_model.h"

#include <QJsonObject>

namespace korvex {

struct ResourceEntry {
    QJsonObject object;
};

// The entry a panel or a control was loaded from; empty when it was
// described in code.
inline QJsonObject resourceObject(const std::shared_ptr<const ResourceEntry> &entry)
{
    return entry ? entry->object : QJsonObject();
}

}  // namespace korvex
