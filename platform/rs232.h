// Serial ports: COM n is the device that the port source maps to n
// (ports.h; KORVEX_COM_DIR included). Raw 8N1, no flow control.
//
// Results: 0 or more success; kComTimeout when a read got no byte for the
// time-out; any other negative value is a port failure (device gone, not
// open, refused), distinct from the time-out.
#pragma once

#include <string>

enum {
    kComTimeout = -99,         // no byte within the time-out
    kComUnknownError = -1,
    kComBadPort = -2,          // number out of range or no such port
    kComNotOpen = -3,
    kComCannotOpen = -6,       // open() failed (absent, in use)
    kComPermissionDenied = -7, // open() refused for lack of rights
    kComBusy = -8,             // held by another program
    kComBadSetting = -9,       // rate or line setting refused
    kComIoError = -10,         // read/write failed: device gone
    kComClosed = -11,          // closed while the call ran
};

int OpenComConfig(int port, const char *deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize);
int SetComTime(int port, double timeoutSeconds);
int ComWrt(int port, const char *buffer, int count);
int ComWrtByte(int port, int byte);
int ComRdByte(int port);
int ComRdTerm(int port, char *buffer, int count, int terminationByte);
int GetInQLen(int port);
int FlushInQ(int port);
int CloseCom(int port);

// The OS's words for the last failure on this port (or of the last open of
// it), taken at the failing call; empty when there is none.
std::string GetComErrorText(int port);
