// The report as one self-contained HTML file with inline SVG charts.

#include "report/report_html.h"

#include "report/report_time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The charts' coordinate space: as wide as the printed page's text, in CSS pixels.
constexpr double CHART_WIDTH = 680;
// A slot's operators named in its row; more are "and others".
constexpr size_t OPERATORS_SHOWN = 3;

// Written into the style element as it stands, without escaping. The four state classes set both
// fill and background, because the same name colours a chart's bars and the legend's HTML squares.
// The class names are repeated as literals in Writer and in STATES, so a renamed one has to be
// changed there too.
const char STYLE[] = R"css(
@page { size: A4; margin: 14mm 12mm; }
* { box-sizing: border-box; }
html { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
body { font: 10pt/1.4 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; color: #1b1b1b;
       max-width: 186mm; margin: 0 auto; padding: 6mm 4mm; background: #fff; }
h1 { font-size: 17pt; margin: 0 0 2mm; }
h2 { font-size: 12.5pt; margin: 6mm 0 2mm; border-bottom: 1px solid #bbb; padding-bottom: 1mm; }
p { margin: 1.5mm 0; }
.note { color: #444; }
.empty { font-weight: bold; }
table { border-collapse: collapse; margin: 2mm 0; }
table.wide { width: 100%; }
th, td { padding: 1mm 2.5mm; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top; }
th { font-weight: 600; background: #f2f2f2; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.nowrap { white-space: nowrap; font-variant-numeric: tabular-nums; }
tr { break-inside: avoid; page-break-inside: avoid; }
.key { display: inline-block; width: 3mm; height: 3mm; margin: 0 1mm 0 3mm; vertical-align: -0.3mm; }
.done { fill: #2e7d32; background: #2e7d32; }
.failed { fill: #c62828; background: #c62828; }
.void { fill: #9e9e9e; background: #9e9e9e; }
.taken { fill: #f9a825; background: #f9a825; }
.bar { fill: #4a6fa5; }
.median { stroke: #111; stroke-width: 2; }
.p90 { stroke: #c62828; stroke-width: 2; stroke-dasharray: 4 2; }
.axis { stroke: #777; stroke-width: 1; }
.grid { stroke: #e3e3e3; stroke-width: 1; }
svg { display: block; width: 100%; height: auto; margin: 2mm 0; }
svg text { font-size: 10px; fill: #333; font-family: inherit; }
figure { margin: 0; break-inside: avoid; page-break-inside: avoid; }
.gaps { font-variant-numeric: tabular-nums; }
footer { margin-top: 8mm; color: #555; font-size: 8.5pt; }
@media print { body { padding: 0; max-width: none; } h2 { break-after: avoid; page-break-after: avoid; } }
)css";

// Groups the digits by thousands for the reader; the sign is taken off first and put back at the
// end, so it does not count as a digit.
std::string number(long long value)
{
    // 1,234,567
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (size_t k = 0; k < digits.size(); ++k) {
        // A comma goes in where the digits left are a multiple of three: for 1234567 at k = 1 (six
        // left) and k = 4 (three left). k > 0 keeps "123456" from starting with one.
        if (k > 0 && (digits.size() - k) % 3 == 0)
            out += ',';
        out += digits[k];
    }
    return value < 0 ? "-" + out : out;
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A value for data-value: plain digits, no separators.
std::string raw(double value)
{
    // Six significant digits suit coordinates and seconds, but 1234567 would come out as
    // 1.23457e+06; the counts in data-value therefore go through std::to_string.
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string seconds(double value)
{
    // Two decimals below 100 and one from there on: 9.5 gives "9.50 s", 123.4 gives "123.4 s".
    return fixed(value, value < 100 ? 2 : 1) + " s";
}

std::string percent(double fraction)
{
    // Takes a fraction, not a percentage: 0.975 gives "97.5 %".
    return fixed(fraction * 100.0, 1) + " %";
}

std::string when(long long ms)
{
    // The offset is looked up for the moment shown, so times on either side of a daylight saving
    // change each carry their own.
    return localTimeText(ms, true) + " (UTC" + offsetText(localOffsetSeconds(ms)) + ")";
}

// A table's time: to the minute, with the offset.
std::string whenShort(long long ms)
{
    return localTimeText(ms, false) + " " + offsetText(localOffsetSeconds(ms));
}

// A round number at least `value`, for an axis.
double niceCeiling(double value)
{
    // Zero and negative values have no usable logarithm; 1 keeps the axis from having no height.
    if (value <= 0)
        return 1;
    // The power of ten at or below the value, then the first of 1, 2, 5 and 10 times it that
    // reaches the value: 30 has the power 10, tries 10 and 20, and returns 50.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double factor : {1.0, 2.0, 5.0, 10.0})
        if (factor * power >= value)
            return factor * power;
    // Reached only if rounding in the logarithm or the products left every candidate just below
    // the value.
    return 10 * power;
}

// Both arrays, stateCount() and the present flags of perHour() and legend() share one index, 0 to
// 3. The order is also that of the stack in the per-bin chart, from the bottom up. STATES serves
// as CSS class and data-state, STATE_WORDS is what people read.
const char *const STATES[] = {"done", "failed", "void", "taken"};
const char *const STATE_WORDS[] = {"done", "failed", "void", "taken, not final"};

// Maps the index of STATES to its counter; a state added there needs its case here, since anything
// beyond 2 counts as taken.
long long stateCount(const UnitCounts &counts, int state)
{
    switch (state) {
    case 0:
        return counts.done;
    case 1:
        return counts.failed;
    case 2:
        return counts.voided;
    default:
        return counts.taken;
    }
}

// Builds the page by appending to out_, section by section in the order in which they are read.
// The figures come ready from the model; the sections turn them into tables and SVG and put the
// exact number in data-value beside the formatted text. One object makes one page: a second run()
// would append to the first page.
class Writer {
public:
    Writer(const ReportModel &model, const ReportPage &page) : m_(model), page_(page) {}

    std::string run()
    {
        out_ += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
        out_ += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
        out_ += "<title>Unit report: " + htmlEscaped(page_.store) + "</title>\n";
        out_ += "<style>" + std::string(STYLE) + "</style>\n</head>\n<body>\n";
        heading();
        // The sections are written only when there are units to show. The two messages can share
        // the id "empty" because at most one of them is written.
        if (m_.storeEmpty) {
            out_ += "<p class=\"empty\" id=\"empty\">The store holds no units yet.</p>\n";
        } else if (m_.units.all == 0) {
            out_ += "<p class=\"empty\" id=\"empty\">No units in this period" +
                    std::string(m_.filter.productGiven || m_.filter.stationGiven
                                    ? " for this product and station"
                                    : "") +
                    ".</p>\n";
        } else {
            summary();
            perHour();
            reasons();
            cycles();
            images();
            gaps();
        }
        out_ += "<footer>Written " + htmlEscaped(when(m_.writtenMs)) + " by " +
                htmlEscaped(page_.program) + " from the unit store " + htmlEscaped(page_.store) +
                " (schema version " + std::to_string(m_.schemaVersion) + ").</footer>\n";
        out_ += "</body>\n</html>\n";
        return out_;
    }

private:
    void heading()
    {
        out_ += "<h1>Production report</h1>\n";
        const ReportFilter &f = m_.filter;
        std::string from;
        std::string to;
        // A bound that was asked for is shown as asked; otherwise the first or last unit's time
        // stands in. With neither a bound nor a unit the text stays empty, and the words "the
        // first unit" or "the last unit" fill an open side when the other one is given.
        if (f.sinceGiven)
            from = when(f.sinceMs);
        else if (m_.units.all > 0)
            from = when(m_.firstTakenMs);
        if (f.untilGiven)
            to = when(f.untilMs);
        else if (m_.units.all > 0)
            to = when(m_.lastTakenMs);
        out_ += "<p id=\"period\">Period: ";
        if (from.empty() && to.empty())
            out_ += "the whole store";
        else
            out_ += "<span id=\"period-from\">" +
                    htmlEscaped(from.empty() ? "the first unit" : from) +
                    "</span> to <span id=\"period-to\">" +
                    htmlEscaped(to.empty() ? "the last unit" : to) + "</span>" +
                    (f.sinceGiven || f.untilGiven ? "" : " (the whole store)");
        out_ += ".</p>\n";
        if (f.productGiven || f.stationGiven) {
            out_ += "<p id=\"filter\">Only ";
            if (f.productGiven)
                out_ += "product <b>" + htmlEscaped(f.product) + "</b>";
            if (f.productGiven && f.stationGiven)
                out_ += ", ";
            if (f.stationGiven)
                out_ += "units taken at station <b>" + htmlEscaped(f.station) + "</b>";
            out_ += ".</p>\n";
        }
        std::string zone = "UTC" + offsetText(m_.offsetStartSeconds);
        // The offsets differ when the clock changed between the two ends, for example for daylight
        // saving time; then both are named.
        if (m_.offsetEndSeconds != m_.offsetStartSeconds)
            zone += " at the start, UTC" + offsetText(m_.offsetEndSeconds) + " at the end";
        out_ += "<p id=\"zone\">Times are the local time of the computer that wrote this report (" +
                zone + ").</p>\n";
        out_ += "<p class=\"note\" id=\"no-serial\">Units programmed without a serial number are "
                "not in a store, so they are not in this report.</p>\n";
        if (m_.unreadableRows > 0)
            out_ += "<p class=\"note\" id=\"unreadable\" data-value=\"" +
                    std::to_string(m_.unreadableRows) + "\">" + number(m_.unreadableRows) +
                    " rows of the store have times that cannot be read; they are left out of the "
                    "times and charts.</p>\n";
    }

    // The number goes out twice, 12345 in data-value and 12,345 in the cell. Label and id are
    // inserted without escaping, so they have to be literals or text already escaped.
    void figureRow(const char *id, const std::string &label, long long value)
    {
        out_ += "<tr><th>" + label + "</th><td class=\"n\" id=\"" + id + "\" data-value=\"" +
                std::to_string(value) + "\">" + number(value) + "</td></tr>\n";
    }

    void summary()
    {
        out_ += "<h2>Units</h2>\n<table id=\"units\">\n";
        figureRow("units-all", "Units in all", m_.units.all);
        figureRow("units-done", "Done", m_.units.done);
        figureRow("units-failed", "Failed", m_.units.failed);
        figureRow("units-void", "Void (taken, never programmed)", m_.units.voided);
        if (m_.units.taken > 0)
            figureRow("units-taken", "Taken, no final state yet", m_.units.taken);
        figureRow("units-retried", "Programmed more than once", m_.unitsRetried);
        figureRow("attempts", "Programming attempts", m_.attempts);
        figureRow("attempts-failed", "Failed attempts", m_.failedAttempts);
        // The fraction feeds the table cell, the bar's width and its title. When no unit was
        // programmed the cell shows a dash, because a percentage of nothing would mislead.
        const double yield = m_.firstPassYield();
        out_ += "<tr><th>First-pass yield</th><td class=\"n\" id=\"first-pass-yield\" "
                "data-value=\"" +
                raw(yield) + "\">" + (m_.unitsProgrammed > 0 ? percent(yield) : "–") + "</td><td>" +
                number(m_.firstPassDone) + " of " + number(m_.unitsProgrammed) +
                " units programmed were done at their first attempt</td></tr>\n";
        out_ += "</table>\n";
        // Yield as a bar: a retry that passes does not count.
        out_ += "<figure><svg viewBox=\"0 0 " + raw(CHART_WIDTH) +
                " 26\" role=\"img\" aria-label=\"first-pass yield\">\n";
        // One unit stays free on each side for the frame's stroke. The full bar is 678 wide, so a
        // yield of 0.5 draws 339.
        const double w = CHART_WIDTH - 2;
        out_ += "<rect x=\"1\" y=\"4\" width=\"" + raw(w) +
                "\" height=\"16\" fill=\"#eee\" stroke=\"#999\"/>\n";
        out_ += "<rect class=\"mark done\" id=\"yield-bar\" x=\"1\" y=\"4\" width=\"" +
                raw(w * yield) + "\" height=\"16\" data-value=\"" + raw(yield) +
                "\"><title>first-pass yield " + percent(yield) + "</title></rect>\n";
        out_ += "</svg></figure>\n";

        out_ += "<table id=\"products\"><tr><th>Product</th><th class=\"n\">Units</th><th "
                "class=\"n\">Done</th><th class=\"n\">Failed</th><th class=\"n\">Void</th><th "
                "class=\"n\">Serial numbers</th></tr>\n";
        // Sorted in a copy, since the model is held by const reference and keeps its own order.
        std::vector<ProductFigures> products = m_.products;
        std::sort(products.begin(), products.end(),
                  [](const ProductFigures &a, const ProductFigures &b) { return a.name < b.name; });
        // Serial numbers are identifiers and are written without thousands separators, unlike the
        // counts beside them.
        for (const ProductFigures &p : products)
            out_ += "<tr class=\"product\" data-product=\"" + htmlEscaped(p.name) + "\"><td>" +
                    htmlEscaped(p.name) + "</td><td class=\"n\" data-value=\"" +
                    std::to_string(p.units.all) + "\">" + number(p.units.all) +
                    "</td><td class=\"n\">" + number(p.units.done) + "</td><td class=\"n\">" +
                    number(p.units.failed) + "</td><td class=\"n\">" + number(p.units.voided) +
                    "</td><td class=\"n\">" + std::to_string(p.firstSerial) + "–" +
                    std::to_string(p.lastSerial) + "</td></tr>\n";
        out_ += "</table>\n";
    }

    // Expects four flags in the order of STATES and names just the states that are set, so the
    // legend matches the bars drawn.
    void legend(const bool *present)
    {
        out_ += "<p>";
        for (int s = 0; s < 4; ++s)
            if (present[s])
                out_ +=
                    std::string("<span class=\"key ") + STATES[s] + "\"></span>" + STATE_WORDS[s];
        out_ += "</p>\n";
    }

    // Draws one stacked bar per bin; a bin is an hour or a day as the model decided, and the
    // headings and notes follow m_.hourly.
    void perHour()
    {
        out_ += std::string("<h2 id=\"per-bin-title\">Units per ") + (m_.hourly ? "hour" : "day") +
                "</h2>\n";
        const std::vector<TimeBin> &bins = m_.bins;
        if (bins.empty()) {
            out_ += "<p>No unit has a time that can be read.</p>\n";
            return;
        }
        // Decided over the whole report, not per bin: a state that occurs anywhere gets a bar in
        // each bin, with height 0 where it has no units, and one that never occurs gets neither
        // bars nor a legend entry.
        bool present[4] = {m_.units.done > 0, m_.units.failed > 0, m_.units.voided > 0,
                           m_.units.taken > 0};
        long long top = 0;
        for (const TimeBin &bin : bins)
            top = std::max(top, bin.units.all);
        // Whole units on the axis: a step of 1, 2 or 5 times a power of ten.
        const long long step = std::max(1LL, static_cast<long long>(niceCeiling(top / 4.0)));
        // Rounded up, so the top line is at or above the highest bar. With 37 units the step is
        // niceCeiling(9.25) = 10, which gives 4 ticks and an axis to 40. With no units at all,
        // step and ticks are both 1, so yMax is never 0 as a divisor.
        const long long ticks = std::max(1LL, (top + step - 1) / step);
        const double yMax = static_cast<double>(step * ticks);
        // Margins inside the 680 by 230 space: the left one holds the numbers, the bottom one the
        // time labels. They leave a plot of 628 by 188.
        const double left = 44, right = 8, plotTop = 8, height = 230, bottom = 34;
        const double plotW = CHART_WIDTH - left - right;
        const double plotH = height - plotTop - bottom;
        // The early return above guarantees at least one bin to divide by.
        const double barW = plotW / bins.size();
        out_ += "<figure><svg id=\"per-bin\" viewBox=\"0 0 " + raw(CHART_WIDTH) + " " +
                raw(height) + "\" role=\"img\" aria-label=\"units per " +
                (m_.hourly ? "hour" : "day") + "\">\n";
        for (long long k = 0; k <= ticks; ++k) {
            const double value = static_cast<double>(step * k);
            // SVG's y grows downwards, so k = 0 lies on the base line at 196 and the last tick at
            // the top, 8.
            const double y = plotTop + plotH - plotH * k / ticks;
            out_ += "<line class=\"grid\" x1=\"" + raw(left) + "\" x2=\"" + raw(left + plotW) +
                    "\" y1=\"" + raw(y) + "\" y2=\"" + raw(y) + "\"/>";
            out_ += "<text x=\"" + raw(left - 4) + "\" y=\"" + raw(y + 3) +
                    "\" text-anchor=\"end\">" + raw(value) + "</text>\n";
        }
        // About a dozen time labels, on whole bins.
        const size_t every = std::max<size_t>(1, (bins.size() + 11) / 12);
        for (size_t k = 0; k < bins.size(); ++k) {
            const TimeBin &bin = bins[k];
            const double x = left + barW * k;
            out_ += "<g class=\"bin\" data-bin=\"" + htmlEscaped(bin.label) + "\" data-value=\"" +
                    std::to_string(bin.units.all) + "\">";
            // Starts at the base line and climbs. A rectangle is placed by its top edge, so y is
            // reduced by the height before the bar is drawn: 20 units on an axis to 40 are 94 high
            // and start at 196 - 94 = 102.
            double y = plotTop + plotH;
            for (int s = 0; s < 4; ++s) {
                if (!present[s])
                    continue;
                const long long count = stateCount(bin.units, s);
                const double h = plotH * count / yMax;
                y -= h;
                // The bar takes the middle 80 % of its bin, which leaves a gap of a tenth on
                // either side. The title element is what a browser shows as a tooltip.
                out_ += std::string("<rect class=\"mark ") + STATES[s] + "\" data-bin=\"" +
                        htmlEscaped(bin.label) + "\" x=\"" + raw(x + barW * 0.1) + "\" y=\"" +
                        raw(y) + "\" width=\"" + raw(barW * 0.8) + "\" height=\"" + raw(h) +
                        "\" data-state=\"" + STATES[s] + "\" data-value=\"" +
                        std::to_string(count) + "\"><title>" + htmlEscaped(bin.label) + ": " +
                        number(count) + " " + STATE_WORDS[s] + "</title></rect>";
            }
            out_ += "</g>\n";
            // For 30 bins the step is (30 + 11) / 12 = 3, so bins 0, 3 and so on to 27 are
            // labelled; up to 12 bins each has its label.
            if (k % every == 0) {
                // Cuts the first five characters to save room; with more than 60 day bins the
                // label is kept whole. A label shorter than five characters would make substr
                // throw, so the model has to supply longer ones.
                const std::string label =
                    m_.hourly ? bin.label.substr(5) : bin.label.substr(bins.size() > 60 ? 0 : 5);
                out_ += "<line class=\"axis\" x1=\"" + raw(x) + "\" x2=\"" + raw(x) + "\" y1=\"" +
                        raw(plotTop + plotH) + "\" y2=\"" + raw(plotTop + plotH + 4) +
                        "\"/><text x=\"" + raw(x) + "\" y=\"" + raw(plotTop + plotH + 16) + "\">" +
                        htmlEscaped(label) + "</text>\n";
            }
        }
        out_ += "<line class=\"axis\" x1=\"" + raw(left) + "\" x2=\"" + raw(left + plotW) +
                "\" y1=\"" + raw(plotTop + plotH) + "\" y2=\"" + raw(plotTop + plotH) + "\"/>\n";
        out_ += "</svg></figure>\n";
        legend(present);
        out_ += "<p class=\"note\">Units by the time their number was taken; " +
                std::string(m_.hourly ? "hours" : "days") + " without units are drawn as 0.</p>\n";
    }

    void reasons()
    {
        out_ += "<h2>Failures by reason</h2>\n";
        if (m_.reasons.empty()) {
            out_ += "<p id=\"no-failures\">No attempt failed.</p>\n";
            return;
        }
        // Starts at 1, so the division for the bar widths is defined even if the counts are all 0.
        long long top = 1;
        for (const ReasonFigures &r : m_.reasons)
            top = std::max(top, r.failedAttempts);
        const double rowH = 22, left = 150, right = 50;
        // The chart grows by one row of 22 for each reason, with 3 units of space above and below.
        const double height = rowH * m_.reasons.size() + 6;
        const double plotW = CHART_WIDTH - left - right;
        out_ += "<figure><svg id=\"reasons-chart\" viewBox=\"0 0 " + raw(CHART_WIDTH) + " " +
                raw(height) + "\" role=\"img\" aria-label=\"failed attempts by reason\">\n";
        for (size_t k = 0; k < m_.reasons.size(); ++k) {
            const ReasonFigures &r = m_.reasons[k];
            // A reason without a code still needs something readable in its row; data-reason keeps
            // the code as it is in the model.
            const std::string code = r.code.empty() ? "(no code)" : r.code;
            const double y = 3 + rowH * k;
            // The most frequent reason fills the plot's 480 units and the others are in
            // proportion: 2 attempts against a top of 8 give 120.
            const double w = plotW * r.failedAttempts / top;
            out_ += "<text x=\"" + raw(left - 6) + "\" y=\"" + raw(y + 14) +
                    "\" text-anchor=\"end\">" + htmlEscaped(code) + "</text>";
            out_ += "<rect class=\"mark failed\" x=\"" + raw(left) + "\" y=\"" + raw(y + 3) +
                    "\" width=\"" + raw(w) + "\" height=\"" + raw(rowH - 6) + "\" data-reason=\"" +
                    htmlEscaped(r.code) + "\" data-value=\"" + std::to_string(r.failedAttempts) +
                    "\"><title>" + htmlEscaped(code) + ": " + number(r.failedAttempts) +
                    " failed attempts</title></rect>";
            // The count stands just behind its bar; the right margin of 50 is there so that it
            // also fits behind the longest one.
            out_ += "<text x=\"" + raw(left + w + 4) + "\" y=\"" + raw(y + 14) + "\">" +
                    number(r.failedAttempts) + "</text>\n";
        }
        out_ += "</svg></figure>\n";
        out_ += "<table class=\"wide\" id=\"reasons\"><tr><th>Reason</th><th class=\"n\">Failed "
                "attempts</th><th "
                "class=\"n\">Units failed</th><th>What to do</th></tr>\n";
        // The table repeats the chart's reasons in the same order and adds the units and the
        // remedy. A reason without a remedy is said to be unknown rather than left blank.
        for (const ReasonFigures &r : m_.reasons)
            out_ +=
                "<tr class=\"reason\" data-reason=\"" + htmlEscaped(r.code) + "\"><td>" +
                htmlEscaped(r.code.empty() ? "(no code)" : r.code) +
                "</td><td class=\"n\" data-value=\"" + std::to_string(r.failedAttempts) + "\">" +
                number(r.failedAttempts) + "</td><td class=\"n\" data-value=\"" +
                std::to_string(r.failedUnits) + "\">" + number(r.failedUnits) + "</td><td>" +
                htmlEscaped(r.remedy.empty() ? "(a reason this version does not know)" : r.remedy) +
                "</td></tr>\n";
        out_ += "</table>\n<p class=\"note\">Units failed: units whose last attempt failed for "
                "this reason and that were not programmed again.</p>\n";
    }

    std::string slotName(const CycleFigures &c)
    {
        return c.slot > 0 ? "slot " + std::to_string(c.slot) : std::string("single port");
    }

    // Returns finished HTML: the names are escaped here, so the caller must not escape the list
    // again. Four operators A to D give "A, B, C and others", and none gives a dash.
    static std::string operatorList(const CycleFigures &c)
    {
        std::string list;
        for (size_t k = 0; k < c.operators.size() && k < OPERATORS_SHOWN; ++k)
            list += (list.empty() ? "" : ", ") + htmlEscaped(c.operators[k]);
        if (c.operators.size() > OPERATORS_SHOWN)
            list += " and others";
        return list.empty() ? "–" : list;
    }

    void cycles()
    {
        out_ += "<h2>Cycle time per station and slot</h2>\n";
        if (m_.cycles.empty()) {
            out_ += "<p>No programming attempt in this period.</p>\n";
            return;
        }
        out_ += "<table class=\"wide\" id=\"cycles\"><tr><th>Station</th><th>Slot</th><th "
                "class=\"n\">Attempts</th><th class=\"n\">Median</th><th class=\"n\">90th "
                "percentile</th><th class=\"n\">Shortest</th><th class=\"n\">Longest</th>"
                "<th>Operators</th></tr>\n";
        // The visible cell uses the slot's name, while data-slot keeps the number, 0 for a single
        // port.
        for (const CycleFigures &c : m_.cycles)
            out_ += "<tr class=\"cycle\" data-station=\"" + htmlEscaped(c.station) +
                    "\" data-slot=\"" + std::to_string(c.slot) + "\"><td>" +
                    htmlEscaped(c.station) + "</td><td class=\"nowrap\">" + slotName(c) +
                    "</td><td class=\"n\">" + number(c.attempts) +
                    "</td><td class=\"n median-value\" data-value=\"" + raw(c.medianSeconds) +
                    "\">" + seconds(c.medianSeconds) +
                    "</td><td class=\"n p90-value\" data-value=\"" + raw(c.p90Seconds) + "\">" +
                    seconds(c.p90Seconds) + "</td><td class=\"n\">" + seconds(c.minSeconds) +
                    "</td><td class=\"n\">" + seconds(c.maxSeconds) + "</td><td>" +
                    operatorList(c) + "</td></tr>\n";
        out_ += "</table>\n";
        // The distribution: one row of bars per slot on a common scale, with
        // the median and the 90th percentile marked.
        const std::vector<double> &edges = m_.cycleEdges;
        // There is one bin fewer than there are edges. The model must give at least two edges in
        // rising order and one histogram count per bin; the code below reads both without
        // checking.
        const size_t bins = edges.size() - 1;
        const double left = 150, right = 12, rowH = 44, axisH = 30;
        const double plotW = CHART_WIDTH - left - right;
        const double lo = edges.front();
        const double hi = edges.back();
        // Places a time on the scale shared by all rows and holds it within the first and last
        // edge, so that a very long cycle lands on the right border instead of outside the chart.
        // With edges from 0 to 60, 15 s lies at 150 + 518 / 4 = 279.5.
        auto xOf = [&](double s) {
            return left + plotW * (std::min(std::max(s, lo), hi) - lo) / (hi - lo);
        };
        const double height = rowH * m_.cycles.size() + axisH;
        out_ += "<figure><svg id=\"cycle-chart\" viewBox=\"0 0 " + raw(CHART_WIDTH) + " " +
                raw(height) + "\" role=\"img\" aria-label=\"cycle time distribution\">\n";
        for (size_t r = 0; r < m_.cycles.size(); ++r) {
            const CycleFigures &c = m_.cycles[r];
            const double y0 = rowH * r + 4;
            // Each row is scaled to its own fullest bin, so that a slot with few attempts still
            // shows its shape. Heights can thus be compared within a row but not between rows; 1
            // avoids dividing by 0 for an empty histogram.
            long long top = 1;
            for (const long long n : c.histogram)
                top = std::max(top, n);
            out_ += "<g class=\"cycle-row\" data-station=\"" + htmlEscaped(c.station) +
                    "\" data-slot=\"" + std::to_string(c.slot) + "\">";
            out_ += "<text x=\"" + raw(left - 6) + "\" y=\"" + raw(y0 + 16) +
                    "\" text-anchor=\"end\">" + htmlEscaped(c.station) + "</text><text x=\"" +
                    raw(left - 6) + "\" y=\"" + raw(y0 + 29) + "\" text-anchor=\"end\">" +
                    slotName(c) + "</text>\n";
            const double barH = rowH - 10;
            for (size_t b = 0; b < bins; ++b) {
                const long long n = c.histogram[b];
                const double h = barH * n / top;
                const double x = xOf(edges[b]);
                // The width comes from the two edges, so bins of unequal width are drawn to scale.
                // The drawn bar is one unit narrower to leave a gap, but never under 0.5, so that
                // a narrow bin does not vanish or get a negative width.
                const double w = xOf(edges[b + 1]) - x;
                out_ += "<rect class=\"mark bar\" x=\"" + raw(x + 0.5) + "\" y=\"" +
                        raw(y0 + barH - h) + "\" width=\"" + raw(std::max(w - 1, 0.5)) +
                        "\" height=\"" + raw(h) + "\" data-from=\"" + raw(edges[b]) +
                        "\" data-to=\"" + (b + 1 == bins ? std::string() : raw(edges[b + 1])) +
                        "\" data-value=\"" + std::to_string(n) + "\"><title>" + raw(edges[b]) +
                        (b + 1 == bins ? " s and more" : "–" + raw(edges[b + 1]) + " s") + ": " +
                        number(n) + "</title></rect>";
            }
            for (int which = 0; which < 2; ++which) {
                // The line's position is clamped by xOf, but data-value and the title keep the
                // real time, so a mark on the right border may stand for a longer one.
                const double value = which == 0 ? c.medianSeconds : c.p90Seconds;
                const double x = xOf(value);
                out_ += std::string("<line class=\"mark ") + (which == 0 ? "median" : "p90") +
                        "\" x1=\"" + raw(x) + "\" x2=\"" + raw(x) + "\" y1=\"" + raw(y0 - 2) +
                        "\" y2=\"" + raw(y0 + barH + 2) + "\" data-value=\"" + raw(value) +
                        "\"><title>" + (which == 0 ? "median " : "90th percentile ") +
                        seconds(value) + "</title></line>";
            }
            out_ += "<line class=\"axis\" x1=\"" + raw(left) + "\" x2=\"" + raw(left + plotW) +
                    "\" y1=\"" + raw(y0 + barH) + "\" y2=\"" + raw(y0 + barH) + "\"/></g>\n";
        }
        // The axis starts below the last row. Its lower line of text lies at 4 + 24 = 28, inside
        // the 30 units that axisH adds to the height.
        const double axisY = rowH * m_.cycles.size() + 4;
        const size_t every = std::max<size_t>(1, (bins + 9) / 10);
        // Runs to b == bins because the closing edge can have a label too. With 24 bins the step
        // is 33 / 10 = 3, and the edges 0, 3 and so on to 24 are labelled.
        for (size_t b = 0; b <= bins; b += every) {
            const double x = xOf(edges[b]);
            out_ += "<text x=\"" + raw(x) + "\" y=\"" + raw(axisY + 10) +
                    "\" text-anchor=\"middle\">" + raw(edges[b]) + "</text>";
        }
        out_ += "<text x=\"" + raw(left + plotW) + "\" y=\"" + raw(axisY + 24) +
                "\" text-anchor=\"end\">seconds from the start to the end of an attempt</text>\n";
        out_ += "</svg></figure>\n";
        out_ +=
            "<p><svg class=\"key-line\" viewBox=\"0 0 200 12\" style=\"width:60mm;display:inline\">"
            "<line class=\"median\" x1=\"2\" x2=\"14\" y1=\"6\" y2=\"6\"/><text x=\"18\" "
            "y=\"10\">median</text><line class=\"p90\" x1=\"80\" x2=\"92\" y1=\"6\" "
            "y2=\"6\"/><text x=\"96\" y=\"10\">90th percentile</text></svg></p>\n";
    }

    void images()
    {
        out_ += "<h2>Images programmed</h2>\n";
        if (m_.images.empty()) {
            out_ += "<p>No attempt recorded an image CRC-32.</p>\n";
            return;
        }
        out_ += "<table class=\"wide\" "
                "id=\"images\"><tr><th>Product</th><th>Memory</th><th>CRC-32</th><th>First "
                "used</th><th>Last used</th><th class=\"n\">Attempts</th><th "
                "class=\"n\">Done</th></tr>\n";
        // The table's loop also finds the earliest and latest use, which set the time line below,
        // so it has to run before the chart. The return above ensures that there is a first image
        // to start from.
        long long first = m_.images.front().firstMs;
        long long last = m_.images.front().lastMs;
        for (const ImageFigures &i : m_.images) {
            first = std::min(first, i.firstMs);
            last = std::max(last, i.lastMs);
            out_ += "<tr class=\"image\" data-crc=\"" + htmlEscaped(i.crc32) + "\"><td>" +
                    htmlEscaped(i.product) + "</td><td>" + i.memory + "</td><td><code>" +
                    htmlEscaped(i.crc32) + "</code></td><td class=\"nowrap\">" +
                    htmlEscaped(whenShort(i.firstMs)) + "</td><td class=\"nowrap\">" +
                    htmlEscaped(whenShort(i.lastMs)) + "</td><td class=\"n\" data-value=\"" +
                    std::to_string(i.attempts) + "\">" + number(i.attempts) +
                    "</td><td class=\"n\">" + number(i.done) + "</td></tr>\n";
        }
        out_ += "</table>\n";
        // When each image was in use, on one time line.
        const double left = 150, right = 12, rowH = 20;
        const double plotW = CHART_WIDTH - left - right;
        // At least one millisecond, so that the divisions below stay defined when all use falls on
        // a single moment.
        const double span = std::max<long long>(last - first, 1);
        const double height = rowH * m_.images.size() + 22;
        out_ += "<figure><svg id=\"images-chart\" viewBox=\"0 0 " + raw(CHART_WIDTH) + " " +
                raw(height) + "\" role=\"img\" aria-label=\"images in use\">\n";
        for (size_t k = 0; k < m_.images.size(); ++k) {
            const ImageFigures &i = m_.images[k];
            const double y = rowH * k + 2;
            const double x = left + plotW * (i.firstMs - first) / span;
            // An image used once has no duration; two units keep it visible. At the very end of
            // the time line it reaches 668 + 2 = 670, still inside the right margin.
            const double w = std::max(plotW * (i.lastMs - i.firstMs) / span, 2.0);
            out_ += "<text x=\"" + raw(left - 6) + "\" y=\"" + raw(y + 13) +
                    "\" text-anchor=\"end\">" + htmlEscaped(i.crc32 + " " + i.memory) + "</text>";
            out_ += "<rect class=\"mark bar\" x=\"" + raw(x) + "\" y=\"" + raw(y + 3) +
                    "\" width=\"" + raw(w) + "\" height=\"" + raw(rowH - 6) + "\" data-crc=\"" +
                    htmlEscaped(i.crc32) + "\" data-memory=\"" + i.memory + "\" data-first=\"" +
                    storeTimeText(i.firstMs) + "\" data-last=\"" + storeTimeText(i.lastMs) +
                    "\" data-value=\"" + std::to_string(i.attempts) + "\"><title>" +
                    htmlEscaped(i.product + " " + i.memory + " " + i.crc32) + ": " +
                    number(i.attempts) + " attempts</title></rect>\n";
        }
        // Leaves the baseline of the two time labels within the 22 units added below the rows for
        // them.
        const double axisY = rowH * m_.images.size() + 14;
        out_ += "<text x=\"" + raw(left) + "\" y=\"" + raw(axisY) + "\">" +
                htmlEscaped(localTimeText(first, false)) + "</text><text x=\"" + raw(left + plotW) +
                "\" y=\"" + raw(axisY) + "\" text-anchor=\"end\">" +
                htmlEscaped(localTimeText(last, false)) + "</text>\n";
        out_ += "</svg></figure>\n";
    }

    void gaps()
    {
        out_ += "<h2>Gaps in the serial numbers</h2>\n";
        if (m_.missingNumbers == 0) {
            out_ += "<p id=\"no-gaps\">None: every number from each product's first to its last "
                    "unit of the period is in the store.</p>\n";
            return;
        }
        // The model lists a limited part of the ranges and counts the rest, so both are added: 200
        // listed and 35 not listed make 235. The missing numbers are a total of their own.
        const long long ranges = static_cast<long long>(m_.gaps.size()) + m_.gapRangesNotListed;
        out_ += "<p>Numbers that no unit of the store has, between each product's first and last "
                "unit of the period: <span id=\"missing-numbers\" data-value=\"" +
                std::to_string(m_.missingNumbers) + "\">" + number(m_.missingNumbers) +
                "</span> in <span id=\"gap-ranges\" data-value=\"" + std::to_string(ranges) +
                "\">" + number(ranges) + "</span> ranges.</p>\n<p class=\"gaps\" id=\"gap-list\">";
        std::string product;
        for (size_t k = 0; k < m_.gaps.size(); ++k) {
            const GapRange &g = m_.gaps[k];
            // A heading is written whenever the product changes, so the model has to keep the gaps
            // of one product together, or its heading would appear again. The test for k == 0
            // gives the first gap a heading even if its product's name is empty.
            if (k == 0 || g.product != product) {
                out_ +=
                    std::string(k == 0 ? "" : "<br>") + "<b>" + htmlEscaped(g.product) + "</b>: ";
                product = g.product;
            } else {
                out_ += ", ";
            }
            // A gap of one number is written as "17", a longer one as "17–20"; the data attributes
            // carry both ends in either case.
            out_ += "<span class=\"gap\" data-from=\"" + std::to_string(g.from) + "\" data-to=\"" +
                    std::to_string(g.to) + "\">" + std::to_string(g.from) +
                    (g.to != g.from ? "–" + std::to_string(g.to) : std::string()) + "</span>";
        }
        out_ += "</p>\n";
        if (m_.gapRangesNotListed > 0)
            out_ += "<p id=\"gaps-not-listed\" data-value=\"" +
                    std::to_string(m_.gapRangesNotListed) + "\">… and " +
                    number(m_.gapRangesNotListed) + " more ranges, not listed.</p>\n";
    }

    // Only references: the caller's model and page must outlive the object.
    const ReportModel &m_;
    const ReportPage &page_;
    std::string out_;
};

}  // namespace

// Escapes both kinds of quotes as well as the markup characters, so the result fits into text and
// into quoted attribute values. It works byte by byte, and each branch moves k on past what it has
// dealt with. Calling it on text already escaped would turn "&amp;" into "&amp;amp;".
std::string htmlEscaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t k = 0; k < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[k]);
        // A store's text may hold anything: control characters and bytes that
        // are no UTF-8 become U+FFFD, so the page stays valid.
        if (c >= 0x80) {
            // The first byte tells the length: 0xC3 begins two bytes, 0xE2 three, 0xF0 four. A
            // continuation byte on its own (0x80 to 0xBF) gives 0, and so do 0xC0 and 0xC1, which
            // could begin only overlong forms of ASCII.
            const size_t length = c >= 0xF0 && c <= 0xF4  ? 4
                                  : c >= 0xE0             ? 3
                                  : c >= 0xC2 && c < 0xE0 ? 2
                                                          : 0;
            // A sequence cut off by the end of the text is not valid; as this is settled first,
            // the checks below never read past the end.
            bool valid = length > 0 && k + length <= text.size();
            // Each following byte must have the bits 10 at its top; the loop stops at the first
            // that does not.
            for (size_t j = 1; valid && j < length; ++j)
                valid = (static_cast<unsigned char>(text[k + j]) & 0xC0) == 0x80;
            if (valid && length == 3) {
                const unsigned char second = static_cast<unsigned char>(text[k + 1]);
                // After 0xE0 a second byte under 0xA0 would be an overlong form; after 0xED one
                // from 0xA0 on would encode a surrogate (U+D800 to U+DFFF), which UTF-8 does not
                // allow.
                valid = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
            }
            if (valid && length == 4) {
                const unsigned char second = static_cast<unsigned char>(text[k + 1]);
                // After 0xF0 a second byte under 0x90 would be an overlong form; after 0xF4 one
                // from 0x90 on would lie beyond U+10FFFF.
                valid = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
            }
            if (valid) {
                out.append(text, k, length);
                k += length;
            } else {
                // Replaces one byte and goes on with the next, which is judged afresh: 0xC3
                // followed by 'A' gives U+FFFD and then 'A', so readable text after a bad byte
                // survives.
                out += "\xEF\xBF\xBD";
                ++k;
            }
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        // Tab and line feed are the two control characters kept; a carriage return falls to the
        // default branch and is replaced.
        case '\t':
        case '\n':
            out += static_cast<char>(c);
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += "\xEF\xBF\xBD";
            else
                out += static_cast<char>(c);
        }
        ++k;
    }
    return out;
}

std::string reportHtml(const ReportModel &model, const ReportPage &page)
{
    // A new Writer for each call, so the page starts empty; it lives only within this expression,
    // while both arguments are certain to exist.
    return Writer(model, page).run();
}
