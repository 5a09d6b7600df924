// korvex-flash --units STORE --report FILE: the report over a unit store,
// narrowed by --since, --until, --product and --station.
#pragma once

#include "report/report_model.h"

#include <string>
#include <utility>
#include <vector>

struct ReportRequest {
    std::string store;  // --units
    std::string file;   // --report
    ReportFilter filter;

    bool given() const { return !store.empty() || !file.empty(); }
};

// Whether `name` ("--since") is one of the report's options, each with a value.
bool isReportOption(const std::string &name);
// Takes the value of one of them. false with the reason in *message.
bool takeReportOption(const std::string &name, const std::string &value, ReportRequest *request,
                      std::string *message);
// The report's options together, and nothing else beside them (`given`: every
// option as given, `job`: --job or --save-job was given). false with the
// reason in *message.
bool checkReportOptions(const ReportRequest &request,
                        const std::vector<std::pair<std::string, std::string>> &given, bool job,
                        std::string *message);

// Writes the report: 0, 3 when the store or the file cannot be used, 64 when
// this build reads no such store. Tells what went wrong on standard error.
// `quiet`: no line on standard error when it is written.
int writeUnitsReport(const ReportRequest &request, const char *program, const char *version,
                     bool quiet);
