// The report as one HTML file that needs nothing beside it: its style and
// its charts (SVG) are inside, no script, font or image is fetched. Every
// mark of a chart carries its value in data-value; every text from the
// store is escaped. It prints on A4.
#pragma once

#include "report/report_model.h"

#include <string>

struct ReportPage {
    std::string store;    // the store as it was named
    std::string program;  // "korvex-flash 1.0.0"
};

std::string reportHtml(const ReportModel &model, const ReportPage &page);

// Text for HTML content and attribute values: & < > " ' as references.
std::string htmlEscaped(const std::string &text);
