// The report's figures, worked out from the unit store. Two passes read the
// store row by row (the units, then their attempts) and a third walks each
// product's numbers in order for gaps; what is kept is small per unit (one
// entry per attempt for the first-pass yield, one number per attempt for the
// cycle times), so a store of millions of units fits in little memory.

#include "report/report_model.h"

#include "report/report_time.h"
#include "state/outcome.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>

namespace {

// Units are tallied per quarter hour of UTC first and moved to local hours or days later.
// Present-day zone offsets are whole multiples of 15 minutes, so one quarter never straddles two
// local hours, and the tally stays small however many units there are.
constexpr long long QUARTER_MS = 15 * 60 * 1000LL;
// A time axis longer than this (from --since/--until far apart) is drawn
// over the units' own span instead.
constexpr long long AXIS_SPAN_MAX_MS = 2000 * MS_PER_DAY;
// This is the aim for the step width, not the exact number of bins: rounding the lower edge down
// and keeping the top value inside can each add a bin in makeCycles.
constexpr size_t CYCLE_BINS = 20;
// Operators named per slot; a slot that many people ran names the first ones.
constexpr size_t OPERATORS_LISTED = 20;

// C++ division truncates toward zero, so a negative inexact quotient needs one less. With b =
// 900000, a = -1 gives -1 here where plain division gives 0; otherwise the quarters on both sides
// of the epoch would share one key.
long long floorDiv(long long a, long long b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// A state that is none of the three named ones counts as taken, so the four parts add up to `all`.
void countState(std::string_view state, UnitCounts *counts)
{
    ++counts->all;
    if (state == "done")
        ++counts->done;
    else if (state == "failed")
        ++counts->failed;
    else if (state == "void")
        ++counts->voided;
    else
        ++counts->taken;
}

void addCounts(const UnitCounts &from, UnitCounts *to)
{
    to->all += from.all;
    to->done += from.done;
    to->failed += from.failed;
    to->voided += from.voided;
    to->taken += from.taken;
}

// The units' conditions, for the units table (alias u) and their parameters.
std::string unitConditions(const ReportFilter &filter, std::vector<SqlValue> *parameters)
{
    std::string sql;
    if (filter.sinceGiven) {
        sql += " AND u.taken_utc >= ?";
        parameters->push_back(SqlValue::ofText(storeTimeText(filter.sinceMs)));
    }
    if (filter.untilGiven) {
        // The period is half open: a unit taken exactly at the end belongs to the next period, so
        // adjoining reports do not count it twice.
        sql += " AND u.taken_utc < ?";
        parameters->push_back(SqlValue::ofText(storeTimeText(filter.untilMs)));
    }
    if (filter.productGiven) {
        sql += " AND u.product = ?";
        parameters->push_back(SqlValue::ofText(filter.product));
    }
    if (filter.stationGiven) {
        // The station is that of the run the unit row points to. Attempts carry a station of their
        // own, which readAttempts checks separately.
        sql += " AND u.run_id IN (SELECT r.run_id FROM runs r WHERE r.station = ?)";
        parameters->push_back(SqlValue::ofText(filter.station));
    }
    return sql;
}

// One attempt, as the first-pass yield needs it.
struct AttemptKey {
    unsigned product;
    long long serial;
    long long startedMs;
    long long id;
    bool done;

    // Product and serial bring a unit's attempts together; start time, then id for equal starts,
    // puts the earliest first. The result is left out because readAttempts depends on the first
    // entry of a group being the first attempt, not the best one.
    bool operator<(const AttemptKey &other) const
    {
        return std::tie(product, serial, startedMs, id) <
               std::tie(other.product, other.serial, other.startedMs, other.id);
    }
};

// A step of 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw)
{
    if (raw <= 0)
        return 1.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double factor : {1.0, 2.0, 5.0, 10.0})
        if (factor * power >= raw)
            return factor * power;
    return 10.0 * power;
}

// Works for a single run: the read methods fill the maps and vectors below, and the make methods
// turn them into the model. It keeps references to the source, filter, model and error text, so
// these must outlive it.
class Builder {
public:
    Builder(RowSource &source, const ReportFilter &filter, ReportModel *model, std::string *error)
        : source_(source), filter_(filter), model_(*model), error_(*error)
    {
    }

    ReportBuild run(long long nowMs)
    {
        model_.filter = filter_;
        model_.writtenMs = nowMs;
        const ReportBuild schema = readSchema();
        if (schema != ReportBuild::Built)
            return schema;
        // The order matters: readGaps needs the serial range of each product that readUnits finds,
        // and the make steps need the tallies of both row passes. The first failure ends the
        // chain.
        if (!readUnits() || !readAttempts() || !readGaps())
            return ReportBuild::QueryFailed;
        makeBins(nowMs);
        makeReasons();
        makeCycles();
        for (auto &entry : images_)
            model_.images.push_back(entry.second);
        // The map hands the images over by CRC text within a product and memory; the report wants
        // them by first use. The CRC is the last key, so images first used at the same moment
        // still have a fixed order.
        std::sort(model_.images.begin(), model_.images.end(),
                  [](const ImageFigures &a, const ImageFigures &b) {
                      return std::tie(a.product, a.memory, a.firstMs, a.crc32) <
                             std::tie(b.product, b.memory, b.firstMs, b.crc32);
                  });
        const long long periodStart = filter_.sinceGiven ? filter_.sinceMs : model_.firstTakenMs;
        const long long periodEnd = filter_.untilGiven ? filter_.untilMs : model_.lastTakenMs;
        // The offset is taken at both ends because the period may cross a clock change. With no
        // unit and no limit given there is no period to ask about, so the present moment stands in
        // for it.
        model_.offsetStartSeconds =
            localOffsetSeconds(model_.anyUnit || filter_.sinceGiven ? periodStart : nowMs);
        model_.offsetEndSeconds =
            localOffsetSeconds(model_.anyUnit || filter_.untilGiven ? periodEnd : nowMs);
        return ReportBuild::Built;
    }

private:
    bool query(const std::string &sql, const std::vector<SqlValue> &parameters,
               const std::function<bool(const SqlRow &)> &row)
    {
        return source_.query(sql, parameters, row, &error_);
    }

    ReportBuild readSchema()
    {
        bool found = false;
        long long version = 0;
        std::string why;
        // The message goes to a local text first, so that it can be wrapped in the sentence that
        // calls the whole thing not a unit store. Later queries write straight to the caller's
        // error.
        if (!source_.query(
                "SELECT version FROM schema_version", {},
                [&](const SqlRow &row) {
                    found = true;
                    version = row.integer(0);
                    return false;
                },
                &why)) {
            error_ = "is not a unit store (" + why + ")";
            return ReportBuild::NotAStore;
        }
        if (!found || version < 1) {
            error_ = "is not a unit store (no schema version)";
            return ReportBuild::NotAStore;
        }
        // Set before the version check, so the model names the version even when the store is
        // refused as too new.
        model_.schemaVersion = static_cast<int>(version);
        if (version > STORE_SCHEMA_VERSION) {
            error_ = "was written by a newer korvex-flash (schema version " +
                     std::to_string(version) + "; this one reads " +
                     std::to_string(STORE_SCHEMA_VERSION) + ")";
            return ReportBuild::NewerStore;
        }
        bool any = false;
        // Asks without the filter, so an empty store can be told from a filter that matches
        // nothing.
        if (!query("SELECT 1 FROM units LIMIT 1", {}, [&](const SqlRow &) {
                any = true;
                return false;
            }))
            return ReportBuild::QueryFailed;
        model_.storeEmpty = !any;
        return ReportBuild::Built;
    }

    // The index of a product among the report's products.
    size_t productIndex(std::string_view name)
    {
        // Tries the product of the previous row before searching the list. An index is returned,
        // not a reference, because adding a product may move the others in memory.
        if (lastProduct_ < model_.products.size() && model_.products[lastProduct_].name == name)
            return lastProduct_;
        for (size_t k = 0; k < model_.products.size(); ++k)
            if (model_.products[k].name == name)
                return lastProduct_ = k;
        ProductFigures product;
        product.name = std::string(name);
        model_.products.push_back(product);
        return lastProduct_ = model_.products.size() - 1;
    }

    bool readUnits()
    {
        std::vector<SqlValue> parameters;
        const std::string sql =
            "SELECT u.product, u.serial, u.state, u.taken_utc, u.reason_code FROM units u "
            "WHERE 1 = 1" +
            unitConditions(filter_, &parameters);
        UnitCounts *quarter = nullptr;
        long long quarterKey = 0;
        return query(sql, parameters, [&](const SqlRow &row) {
            // The reference holds for this row only; a later row may add a product and move the
            // vector's elements.
            ProductFigures &product = model_.products[productIndex(row.text(0))];
            const long long serial = row.integer(1);
            const std::string_view state = row.text(2);
            // A count of zero marks the product's first row, when firstSerial and lastSerial hold
            // nothing to compare with. These tests must therefore stay ahead of countState, which
            // raises the count.
            if (product.units.all == 0 || serial < product.firstSerial)
                product.firstSerial = serial;
            if (product.units.all == 0 || serial > product.lastSerial)
                product.lastSerial = serial;
            countState(state, &product.units);
            countState(state, &model_.units);
            if (state == "failed")
                ++unitReasons_[std::string(row.text(4))];
            long long taken = 0;
            // A unit with an unreadable time is already in the totals, the serial range and the
            // reasons; it is missing only from the period's ends and the time bins.
            if (!parseStoreTime(row.text(3), &taken)) {
                ++model_.unreadableRows;
                ++unbinned_;
                return true;
            }
            if (!model_.anyUnit || taken < model_.firstTakenMs)
                model_.firstTakenMs = taken;
            if (!model_.anyUnit || taken > model_.lastTakenMs)
                model_.lastTakenMs = taken;
            model_.anyUnit = true;
            const long long key = floorDiv(taken, QUARTER_MS);
            // Neighbouring rows often share a quarter, so the map lookup is saved. The pointer
            // stays good because std::map does not move its entries when others are added.
            if (quarter == nullptr || key != quarterKey) {
                quarter = &quarters_[key];
                quarterKey = key;
            }
            countState(state, quarter);
            return true;
        });
    }

    // Numbers the products of the attempts in a list apart from model_.products, so an attempt
    // whose product has no unit row adds no product to the report. The number keeps AttemptKey
    // small, without a string per attempt.
    unsigned attemptProduct(std::string_view name)
    {
        if (lastAttemptProduct_ < attemptProducts_.size() &&
            attemptProducts_[lastAttemptProduct_] == name)
            return lastAttemptProduct_;
        for (unsigned k = 0; k < attemptProducts_.size(); ++k)
            if (attemptProducts_[k] == name)
                return lastAttemptProduct_ = k;
        attemptProducts_.emplace_back(name);
        return lastAttemptProduct_ = static_cast<unsigned>(attemptProducts_.size() - 1);
    }

    // The figures of an image CRC-32 in `memory`.
    // `last`: the image this memory's previous attempt had, which the next
    // attempts mostly have too.
    void countImage(const std::string &product, const char *memory, std::string_view crc,
                    long long started, long long ended, bool done, ImageFigures **last)
    {
        // The test compares CRC and product but not memory, so each memory needs its own `last`
        // pointer; sharing one could add EEPROM attempts to a flash entry with the same CRC. Map
        // entries do not move, so the pointer survives later insertions.
        if (*last == nullptr || (*last)->crc32 != crc || (*last)->product != product)
            *last = &images_[std::make_tuple(product, std::string(memory), std::string(crc))];
        ImageFigures &image = **last;
        if (image.attempts == 0) {
            image.product = product;
            image.memory = memory;
            image.crc32 = std::string(crc);
            image.firstMs = started;
            image.lastMs = ended;
        }
        // The rows come in no stated order, so both ends are compared on every attempt.
        image.firstMs = std::min(image.firstMs, started);
        image.lastMs = std::max(image.lastMs, ended);
        ++image.attempts;
        if (done)
            ++image.done;
    }

    bool readAttempts()
    {
        std::vector<SqlValue> parameters;
        std::string sql =
            "SELECT a.product, a.serial, a.id, a.started_utc, a.ended_utc, a.result, "
            "a.reason_code, a.station, a.slot, a.flash_crc32, a.eeprom_crc32, a.operator "
            "FROM attempts a";
        const std::string units = unitConditions(filter_, &parameters);
        // Selects attempts by their unit, not by their own time, so every attempt of a chosen unit
        // is read. The leading " AND" of the conditions joins on to the serial comparison.
        if (!units.empty())
            sql += " WHERE EXISTS (SELECT 1 FROM units u WHERE u.product = a.product AND "
                   "u.serial = a.serial" +
                   units + ")";
        std::vector<float> *cycle = nullptr;
        std::set<std::string> *operators = nullptr;
        std::string lastOperator;
        ImageFigures *lastFlash = nullptr;
        ImageFigures *lastEeprom = nullptr;
        std::string cycleStation;
        long long cycleSlot = -1;
        const bool ok = query(sql, parameters, [&](const SqlRow &row) {
            long long started = 0;
            long long ended = 0;
            // A row with an unreadable time, or one that ends before it starts, is left out of
            // every attempt figure, since neither its order nor its duration can be used.
            if (!parseStoreTime(row.text(3), &started) || !parseStoreTime(row.text(4), &ended) ||
                ended < started) {
                ++model_.unreadableRows;
                return true;
            }
            const bool done = row.text(5) == "done";
            const unsigned product = attemptProduct(row.text(0));
            // Recorded before the period and station test below. If a unit failed at another
            // station and then passed at the chosen one, the earlier failure must still be seen,
            // or the unit would count as a first-pass success.
            firstPass_.push_back({product, row.integer(1), started, row.integer(2), done});
            const std::string_view station = row.text(7);
            if ((filter_.sinceGiven && started < filter_.sinceMs) ||
                (filter_.untilGiven && started >= filter_.untilMs) ||
                (filter_.stationGiven && station != filter_.station))
                return true;
            ++model_.attempts;
            if (!done) {
                ++model_.failedAttempts;
                ++attemptReasons_[std::string(row.text(6))];
            }
            // Attempts without a slot are gathered under slot 0 of their station.
            const long long slot = row.isNull(8) ? 0 : row.integer(8);
            if (cycle == nullptr || slot != cycleSlot || station != cycleStation) {
                cycleStation = std::string(station);
                cycleSlot = slot;
                cycle = &cycles_[std::make_pair(cycleStation, slot)];
                operators = &operators_[std::make_pair(cycleStation, slot)];
                // The remembered name belongs to the set just left. Without clearing it, an
                // operator who goes from slot 1 to slot 2 would be skipped as a repeat and not
                // listed for slot 2.
                lastOperator.clear();
            }
            if (!row.isNull(11) && operators->size() < OPERATORS_LISTED &&
                row.text(11) != lastOperator) {
                lastOperator = std::string(row.text(11));
                operators->insert(lastOperator);
            }
            cycle->push_back(static_cast<float>((ended - started) / 1000.0));
            const std::string &productName = attemptProducts_[product];
            if (!row.isNull(9))
                countImage(productName, "flash", row.text(9), started, ended, done, &lastFlash);
            if (!row.isNull(10))
                countImage(productName, "EEPROM", row.text(10), started, ended, done, &lastEeprom);
            return true;
        });
        if (!ok)
            return false;
        std::sort(firstPass_.begin(), firstPass_.end());
        // Each turn handles one unit, the entries k to next - 1. A unit that failed and then
        // passed adds one to unitsProgrammed and unitsRetried but nothing to firstPassDone.
        // unitsProgrammed counts units with a readable attempt, whatever the result.
        for (size_t k = 0; k < firstPass_.size();) {
            size_t next = k + 1;
            while (next < firstPass_.size() && firstPass_[next].product == firstPass_[k].product &&
                   firstPass_[next].serial == firstPass_[k].serial)
                ++next;
            ++model_.unitsProgrammed;
            if (firstPass_[k].done)
                ++model_.firstPassDone;
            if (next - k > 1)
                ++model_.unitsRetried;
            k = next;
        }
        // Swapping with an empty vector gives the memory back at once; clear() would keep it
        // reserved.
        std::vector<AttemptKey>().swap(firstPass_);
        return true;
    }

    // Numbers between each product's first and last unit of the period that
    // no unit of the store has.
    bool readGaps()
    {
        // The list of ranges is capped, so the order of products decides which gaps are named.
        // Sorting a copy makes that order alphabetical and leaves the model's own order alone.
        std::vector<ProductFigures> byName = model_.products;
        std::sort(byName.begin(), byName.end(),
                  [](const ProductFigures &a, const ProductFigures &b) { return a.name < b.name; });
        for (const ProductFigures &product : byName) {
            bool first = true;
            long long previous = 0;
            const bool ok =
                query("SELECT serial FROM units WHERE product = ? AND serial >= ? AND serial <= ? "
                      "ORDER BY serial",
                      {SqlValue::ofText(product.name), SqlValue::ofInteger(product.firstSerial),
                       SqlValue::ofInteger(product.lastSerial)},
                      [&](const SqlRow &row) {
                          const long long serial = row.integer(0);
                          // After 105, serial 109 adds 3 missing numbers and the range 106 to 108.
                          // The count goes on when the list is full; only the ranges stop being
                          // named.
                          if (!first && serial > previous + 1) {
                              model_.missingNumbers += serial - previous - 1;
                              if (model_.gaps.size() < GAP_RANGES_LISTED)
                                  model_.gaps.push_back({product.name, previous + 1, serial - 1});
                              else
                                  ++model_.gapRangesNotListed;
                          }
                          first = false;
                          previous = serial;
                          return true;
                      });
            if (!ok)
                return false;
        }
        return true;
    }

    void makeBins(long long nowMs)
    {
        if (!model_.anyUnit)
            return;
        long long start = filter_.sinceGiven ? std::min(filter_.sinceMs, model_.firstTakenMs)
                                             : model_.firstTakenMs;
        // The end is exclusive; one millisecond more keeps the last unit inside.
        long long end = model_.lastTakenMs + 1;
        // An end in the future is cut back to now, so the axis has no empty stretch still to come,
        // but it never moves ahead of the last unit.
        if (filter_.untilGiven)
            end = std::max(end, std::min(filter_.untilMs, std::max(nowMs, end)));
        if (end - start > AXIS_SPAN_MAX_MS) {
            start = model_.firstTakenMs;
            end = model_.lastTakenMs + 1;
        }
        model_.hourly = end - 1 - start <= HOURLY_SPAN_MS;
        std::vector<TimeBin> &bins = model_.bins;
        if (model_.hourly) {
            const long long first = localHourStart(start);
            for (long long t = first; t < end; t += MS_PER_HOUR) {
                TimeBin bin;
                bin.startMs = t;
                bin.label = localTimeText(t, false);
                bins.push_back(bin);
            }
            for (const auto &quarter : quarters_) {
                const long long at = quarter.first * QUARTER_MS;
                long long index = (localHourStart(at) - first) / MS_PER_HOUR;
                // A quarter is placed by its start, which can lie before the first unit. Clamping
                // puts any quarter that falls off the axis into the nearest bin, so the bins still
                // add up to all units with a readable time.
                index = std::max(0LL, std::min(index, static_cast<long long>(bins.size()) - 1));
                addCounts(quarter.second, &bins[static_cast<size_t>(index)].units);
            }
        } else {
            const long long firstDay = localDay(start);
            const long long lastDay = localDay(end - 1);
            // Counts local day numbers instead of adding 24 hours, because a day with a clock
            // change has 23 or 25 hours and the starts would drift from midnight.
            for (long long day = firstDay; day <= lastDay; ++day) {
                TimeBin bin;
                bin.startMs = localDayStart(day);
                bin.label = localTimeText(bin.startMs, false).substr(0, 10);
                bins.push_back(bin);
            }
            for (const auto &quarter : quarters_) {
                long long index = localDay(quarter.first * QUARTER_MS) - firstDay;
                index = std::max(0LL, std::min(index, static_cast<long long>(bins.size()) - 1));
                addCounts(quarter.second, &bins[static_cast<size_t>(index)].units);
            }
        }
    }

    void makeReasons()
    {
        // A code found in only one of the two tallies keeps zero for the other.
        std::map<std::string, ReasonFigures> merged;
        for (const auto &entry : attemptReasons_)
            merged[entry.first].failedAttempts = entry.second;
        for (const auto &entry : unitReasons_)
            merged[entry.first].failedUnits = entry.second;
        for (auto &entry : merged) {
            ReasonFigures figures = entry.second;
            figures.code = entry.first;
            Reason reason = Reason::Done;
            // A code this program does not know is still listed with its counts, only without a
            // remedy.
            if (reasonFromCode(entry.first, &reason)) {
                Outcome outcome;
                outcome.reason = reason;
                figures.remedy = remedyText(outcome);
            }
            model_.reasons.push_back(figures);
        }
        // Comparing b with a puts the largest counts first, failed attempts before failed units.
        // The stable sort leaves equal counts in the code order of the map.
        std::stable_sort(model_.reasons.begin(), model_.reasons.end(),
                         [](const ReasonFigures &a, const ReasonFigures &b) {
                             return std::tie(b.failedAttempts, b.failedUnits) <
                                    std::tie(a.failedAttempts, a.failedUnits);
                         });
    }

    void makeCycles()
    {
        if (cycles_.empty())
            return;
        double low = 0;
        double high = 0;
        bool first = true;
        for (auto &entry : cycles_) {
            std::vector<float> &seconds = entry.second;
            // The median, the percentiles and front() and back() below all rely on this order. No
            // list is empty, because readAttempts creates an entry only when it is about to add a
            // time.
            std::sort(seconds.begin(), seconds.end());
            CycleFigures figures;
            figures.station = entry.first.first;
            figures.slot = entry.first.second;
            figures.attempts = static_cast<long long>(seconds.size());
            figures.medianSeconds = medianOfSorted(seconds);
            figures.p90Seconds = percentileOfSorted(seconds, 0.9);
            figures.minSeconds = seconds.front();
            figures.maxSeconds = seconds.back();
            // The scale reaches each slot's 99th percentile; slower ones share the last bin.
            const double top = percentileOfSorted(seconds, 0.99);
            low =
                first ? figures.minSeconds : std::min(low, static_cast<double>(figures.minSeconds));
            high = first ? top : std::max(high, top);
            first = false;
            model_.cycles.push_back(figures);
        }
        // All slots share one set of edges, so their histograms can be compared. With low 12.3 and
        // high 19.7 the step is 0.5, the base 12.0 and the count ceil(15.4) = 16, which ends at
        // 20.0.
        const double step = niceStep((high - low) / CYCLE_BINS);
        const double base = std::floor(low / step) * step;
        size_t count = static_cast<size_t>(std::ceil((high - base) / step));
        count = std::max<size_t>(1, std::min(count, CYCLE_BINS + 1));
        // A bin does not include its upper edge. If high were exactly 20.0 in that example, it
        // would lie on the last edge, so a 17th bin is added.
        if (base + step * count <= high)
            ++count;
        // One more edge than bins, since each bin needs both its sides.
        for (size_t k = 0; k <= count; ++k)
            model_.cycleEdges.push_back(base + step * k);
        size_t index = 0;
        for (auto &entry : cycles_) {
            // Relies on model_.cycles still being in the order of cycles_, as the first loop
            // filled it; sorting it in between would give slots each other's histograms.
            CycleFigures &figures = model_.cycles[index++];
            figures.histogram.assign(count, 0);
            const std::set<std::string> &names = operators_[entry.first];
            figures.operators.assign(names.begin(), names.end());
            for (const float seconds : entry.second) {
                long long bin = static_cast<long long>(std::floor((seconds - base) / step));
                // 13.2 seconds with base 12.0 and step 0.5 goes to bin 2. Times beyond the scale
                // are held in the last bin, so each histogram adds up to the slot's attempts.
                bin = std::max(0LL, std::min(bin, static_cast<long long>(count) - 1));
                ++figures.histogram[static_cast<size_t>(bin)];
            }
            std::vector<float>().swap(entry.second);
        }
    }

    RowSource &source_;
    const ReportFilter &filter_;
    ReportModel &model_;
    std::string &error_;

    size_t lastProduct_ = 0;
    std::map<long long, UnitCounts> quarters_;  // units taken per quarter hour (UTC)
    long long unbinned_ = 0;
    std::map<std::string, long long> unitReasons_;
    std::map<std::string, long long> attemptReasons_;
    std::vector<std::string> attemptProducts_;
    unsigned lastAttemptProduct_ = 0;
    std::vector<AttemptKey> firstPass_;
    // Cycle times in seconds by station and slot. operators_ has the same keys, because
    // readAttempts makes both entries together.
    std::map<std::pair<std::string, long long>, std::vector<float>> cycles_;
    std::map<std::tuple<std::string, std::string, std::string>, ImageFigures> images_;
    std::map<std::pair<std::string, long long>, std::set<std::string>> operators_;
};

}  // namespace

// The input must be in ascending order. An even count gives the mean of the middle two: 2, 4, 6,
// 10 gives 5. An empty list gives 0.
double medianOfSorted(const std::vector<float> &sorted)
{
    if (sorted.empty())
        return 0.0;
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2]
                      : (static_cast<double>(sorted[n / 2 - 1]) + sorted[n / 2]) / 2;
}

double percentileOfSorted(const std::vector<float> &sorted, double p)
{
    if (sorted.empty())
        return 0.0;
    // Nearest rank, so the result is a measured time and not an interpolated one: 25 values at 0.9
    // give 22.5, hence the 23rd. The small subtraction stops a product that rounding left just
    // above a whole number from moving up a rank.
    size_t rank = static_cast<size_t>(std::ceil(p * sorted.size() - 1e-9));
    rank = std::max<size_t>(1, std::min(rank, sorted.size()));
    return sorted[rank - 1];
}

// The model is emptied first, so nothing of an earlier report remains. Unless the result is Built,
// the model may be only partly filled. The present time is passed in, so the same store, filter,
// time and time zone give the same figures.
ReportBuild buildReport(RowSource &source, const ReportFilter &filter, long long nowMs,
                        ReportModel *model, std::string *error)
{
    *model = ReportModel();
    Builder builder(source, filter, model, error);
    return builder.run(nowMs);
}
