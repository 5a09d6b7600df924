// korvex-flash --units STORE --report FILE.

#include "units_report.h"

#include "options.h"

#include "report/report_html.h"
#include "report/report_time.h"
#include "report/row_source.h"

#include "platform_result.h"
#include "safe_write.h"

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

const char *const REPORT_OPTIONS[] = {"--units", "--report",  "--since",
                                      "--until", "--product", "--station"};

}  // namespace

bool isReportOption(const std::string &name)
{
    for (const char *option : REPORT_OPTIONS)
        if (name == option)
            return true;
    return false;
}

bool takeReportOption(const std::string &name, const std::string &value, ReportRequest *request,
                      std::string *message)
{
    ReportFilter &filter = request->filter;
    if (name == "--since" || name == "--until") {
        long long ms = 0;
        std::string why;
        if (!parseTimeArgument(value, &ms, &why)) {
            *message = name + ": " + why;
            return false;
        }
        (name == "--since" ? filter.sinceGiven : filter.untilGiven) = true;
        (name == "--since" ? filter.sinceMs : filter.untilMs) = ms;
        return true;
    }
    if (value.empty()) {
        *message = name + " needs a value";
        return false;
    }
    if (name == "--units") {
        request->store = value;
    } else if (name == "--report") {
        request->file = value;
    } else if (name == "--product") {
        filter.productGiven = true;
        filter.product = value;
    } else {
        filter.stationGiven = true;
        filter.station = value;
    }
    return true;
}

bool checkReportOptions(const ReportRequest &request,
                        const std::vector<std::pair<std::string, std::string>> &given, bool job,
                        std::string *message)
{
    const ReportFilter &filter = request.filter;
    const bool narrowed =
        filter.sinceGiven || filter.untilGiven || filter.productGiven || filter.stationGiven;
    if (!request.given() && !narrowed)
        return true;
    if (request.store.empty() || request.file.empty()) {
        *message = request.store.empty()
                       ? "--report, --since, --until, --product and --station need --units STORE"
                       : "--units needs --report FILE (the report to write)";
        return false;
    }
    if (filter.sinceGiven && filter.untilGiven && filter.untilMs <= filter.sinceMs) {
        *message = "--until must come after --since";
        return false;
    }
    for (const auto &option : given)
        if (!isReportOption("--" + option.first) && option.first != "quiet") {
            *message = "--units with --report goes with --since, --until, --product, --station "
                       "and -q only, not with --" +
                       option.first;
            return false;
        }
    if (job) {
        *message = "--units with --report goes with neither --job nor --save-job";
        return false;
    }
    return true;
}

int writeUnitsReport(const ReportRequest &request, const char *program, const char *version,
                     bool quiet)
{
    std::unique_ptr<RowSource> source;
    std::string error;
    const StoreOpening opening = openStoreToRead(request.store, &source, &error);
    if (opening == StoreOpening::NotBuilt) {
        std::fprintf(stderr, "%s: --units: %s.\n", program, error.c_str());
        return EXIT_USAGE;
    }
    if (opening != StoreOpening::Opened) {
        std::fprintf(stderr, "%s: --units: %s %s\n", program, request.store.c_str(), error.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    ReportModel model;
    const ReportBuild built = buildReport(*source, request.filter, now, &model, &error);
    source.reset();
    if (built != ReportBuild::Built) {
        std::fprintf(stderr, "%s: --units: %s %s%s\n", program, request.store.c_str(),
                     built == ReportBuild::QueryFailed ? "cannot be read: " : "", error.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    ReportPage page;
    page.store = request.store;
    page.program = std::string(program) + " " + version;
    IniStep step{};
    if (WriteFileSafely(request.file.c_str(), reportHtml(model, page), &step) != 0) {
        std::fprintf(stderr, "%s: --report: %s cannot be written: %s\n", program,
                     request.file.c_str(), PlatformLastErrorMessage().c_str());
        return EXIT_FILE_UNUSABLE;
    }
    if (!quiet)
        std::fprintf(stderr,
                     "report: %s: %lld units (%lld done, %lld failed, %lld void), %lld attempts\n",
                     request.file.c_str(), model.units.all, model.units.done, model.units.failed,
                     model.units.voided, model.attempts);
    return EXIT_DONE;
}
