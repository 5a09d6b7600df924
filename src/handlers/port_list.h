// The serial-port list of the settings page.
#pragma once

// Appends one entry per value of the serial-port key (labelled with the
// port's name, carrying its number) and selects the stored port's entry.
int getAvailableComPorts(void);

// While no port is chosen (or none exists) the line under the LED says what
// to do and the Connect button's tooltip why it is dimmed; once one is
// chosen both are as before. Not while connected.
void explainPortChoice(void);
