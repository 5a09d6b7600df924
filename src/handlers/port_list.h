// The serial-port list of the settings page.
#pragma once

// Appends one entry per value of the serial-port key (labelled with the
// port's name, carrying its number) and selects the stored port's entry.
int getAvailableComPorts(void);
