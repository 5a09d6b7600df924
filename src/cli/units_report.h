// korvex-flash --units STORE --report FILE: the report over a unit store,
// narrowed by --since, --until, --product and --station.
#pragma once

#include "report/report_model.h"

#include <string>

struct ReportRequest {
    std::string store;  // --units
    std::string file;   // --report
    ReportFilter filter;

    bool given() const { return !store.empty() || !file.empty(); }
};

// Writes the report: 0, 3 when the store or the file cannot be used, 64 when
// this build reads no such store. Tells what went wrong on standard error.
// `quiet`: no line on standard error when it is written.
int writeUnitsReport(const ReportRequest &request, const char *program, const char *version,
                     bool quiet);
