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

// Turns a unit store into an HTML report file in three steps: open the store for reading, build a
// model from the rows that pass the filter, and write the page made from that model. Each step
// that fails prints its own message and returns at once, so the output file is not touched unless
// the model was built completely.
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
    if (opening == StoreOpening::Refused) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return EXIT_USAGE;
    }
    if (opening != StoreOpening::Opened) {
        std::fprintf(stderr, "%s: --units: %s %s\n", program, request.store.c_str(), error.c_str());
        return EXIT_FILE_UNUSABLE;
    }
    // The time is taken once, in milliseconds since the system clock's epoch, so the whole model
    // is built against a single moment.
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    ReportModel model;
    const ReportBuild built = buildReport(*source, request.filter, now, &model, &error);
    // The page needs only the model from here on, so the store is let go before the file is
    // written.
    source.reset();
    if (built != ReportBuild::Built) {
        // Only a failed query gets the words "cannot be read"; for other failures the error text
        // stands alone after the store's name.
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
