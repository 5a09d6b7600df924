// What a report over the unit store says, worked out from the store: the
// units of the period, their attempts, and the figures drawn from them.
#pragma once

#include "report/row_source.h"

#include <cstdint>
#include <string>
#include <vector>

// Which units the report covers. A unit is in it when it was taken within
// [since, until) (open where not given), is of the product, and was taken
// by a run of the station; of its attempts, those that began within the
// period at that station count for cycle times, reasons and images.
struct ReportFilter {
    bool sinceGiven = false;
    long long sinceMs = 0;
    bool untilGiven = false;
    long long untilMs = 0;
    bool productGiven = false;
    std::string product;
    bool stationGiven = false;
    std::string station;
};

// Units by their state.
struct UnitCounts {
    long long all = 0;
    long long done = 0;
    long long failed = 0;
    long long voided = 0;
    long long taken = 0;  // no final state yet
};

struct ProductFigures {
    std::string name;
    UnitCounts units;
    long long firstSerial = 0;
    long long lastSerial = 0;
};

// Units taken within one bin of the time axis.
struct TimeBin {
    long long startMs = 0;
    std::string label;  // local time: "12-18 14:00" for an hour, "2026-12-18" for a day
    UnitCounts units;
};

struct ReasonFigures {
    std::string code;
    std::string
        remedy;  // what the program tells the operator to do ("" for a code it does not know)
    long long failedAttempts = 0;
    long long failedUnits = 0;  // units whose final state is failed for this reason
};

// Cycle times of one slot of one station.
struct CycleFigures {
    std::string station;
    long long slot = 0;  // 1-based; 0 for a single port
    long long attempts = 0;
    double medianSeconds = 0;
    double p90Seconds = 0;
    double minSeconds = 0;
    double maxSeconds = 0;
    std::vector<long long> histogram;    // counts over ReportModel's cycle bins
    std::vector<std::string> operators;  // who ran its attempts, by name
};

// One image CRC-32 and when it was programmed.
struct ImageFigures {
    std::string product;
    std::string memory;  // "flash" or "EEPROM"
    std::string crc32;
    long long firstMs = 0;  // start of its first attempt
    long long lastMs = 0;   // end of its last attempt
    long long attempts = 0;
    long long done = 0;
};

// Numbers of a product that no unit has, between the first and the last of
// the period.
struct GapRange {
    std::string product;
    long long from = 0;
    long long to = 0;
};

constexpr size_t GAP_RANGES_LISTED = 1000;
// Hourly bins up to this span of the time axis, daily beyond.
constexpr long long HOURLY_SPAN_MS = 7 * 24 * 3600 * 1000LL;

struct ReportModel {
    ReportFilter filter;
    long long writtenMs = 0;  // when the report was made
    int schemaVersion = 0;
    bool storeEmpty = false;  // the store holds no unit at all

    UnitCounts units;
    std::vector<ProductFigures> products;
    bool anyUnit = false;
    long long firstTakenMs = 0;  // first and last unit taken within the period
    long long lastTakenMs = 0;

    long long unitsProgrammed = 0;  // units with an attempt
    long long firstPassDone = 0;    // units whose first attempt ended done
    long long unitsRetried = 0;     // units with more than one attempt
    long long attempts = 0;         // attempts within the period
    long long failedAttempts = 0;

    bool hourly = true;
    std::vector<TimeBin> bins;

    std::vector<ReasonFigures> reasons;  // most failed attempts first

    std::vector<double> cycleEdges;  // histogram bin edges in seconds (last bin: from its edge up)
    std::vector<CycleFigures> cycles;

    std::vector<ImageFigures> images;

    std::vector<GapRange> gaps;  // the first GAP_RANGES_LISTED ranges
    long long gapRangesNotListed = 0;
    long long missingNumbers = 0;  // in all ranges

    long long unreadableRows = 0;  // rows whose times cannot be read, left out

    // Offsets of local time from UTC at the start and the end of the period.
    int offsetStartSeconds = 0;
    int offsetEndSeconds = 0;

    double firstPassYield() const
    {
        return unitsProgrammed > 0 ? static_cast<double>(firstPassDone) / unitsProgrammed : 0.0;
    }
};

// The store's schema versions this program reads.
constexpr int STORE_SCHEMA_VERSION = 1;

enum class ReportBuild {
    Built,
    NotAStore,    // *error: why
    NewerStore,   // written by a newer program
    QueryFailed,  // *error: the store's words
};

// Reads the store and works the model out. `nowMs`: the time of writing.
ReportBuild buildReport(RowSource &source, const ReportFilter &filter, long long nowMs,
                        ReportModel *model, std::string *error);

// Nearest-rank percentile (0 < p <= 1) of sorted values; the median averages
// the two middle ones of an even count.
double percentileOfSorted(const std::vector<float> &sorted, double p);
double medianOfSorted(const std::vector<float> &sorted);
