// The closing line of a successful upload, as the log shows it in the window
// and in korvex-flash.
#pragma once

#include <string>

// Image bytes in each data record that a run sends.
enum {
    UPLOAD_RECORD_DATA_BYTES = 16
};

// "Sent 65536 bytes of firmware in 4098 records in 41.2 s (1.55 KiB/s).\r\n":
// the image bytes sent (16 for each data record, whatever the HEX file's own
// lines held), every record line sent, and the effective rate of the image
// bytes (left out when no time was measured).
std::string uploadSummaryLine(unsigned long firmwareBytes, unsigned long records, double seconds);
