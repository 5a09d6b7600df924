// Serial ports: COM n is the device that the port source maps to n
// (ports.h; KORVEX_COM_DIR included). Raw 8N1, no flow control.
//
// Results: 0 or more success; kComTimeout when a read got no byte for the
// time-out; any other negative value is a port failure (device gone, not
// open, refused), distinct from the time-out. kComGone says that the device
// itself went away (unplugged, hung up): nothing more can reach it until the
// port is opened again.
//
// Any thread may call any function. CloseCom from one thread wakes a read or
// write blocked in another at once (that call returns kComClosed), and a call
// made after CloseCom never touches the closed descriptor. After
// RuntimeBeginShutdown (utility.h) reads and writes fail fast with kComClosed.
#pragma once

#include <string>

enum {
    kComTimeout = -99,  // no byte within the time-out
    kComUnknownError = -1,
    kComBadPort = -2,  // number out of range or no such port
    kComNotOpen = -3,
    kComCannotOpen = -6,        // open() failed (absent, in use)
    kComPermissionDenied = -7,  // open() refused for lack of rights
    kComBusy = -8,              // held by another program
    kComBadSetting = -9,        // rate or line setting refused
    kComIoError = -10,          // read/write failed for another reason
    kComClosed = -11,           // closed while the call ran
    kComBadArgument = -12,      // null buffer, negative count or time-out
    kComGone = -13,             // the device went away: hang-up, unplugged, no such device
    kComEchoMismatch = -14,     // an echoing link handed back another byte than was sent
};

// Opens COM `port` (>= 1). deviceName "" (or null) takes the device from the
// port source; a non-empty deviceName is opened as given instead. The port is
// exclusive: a port that another program holds gives kComBusy.
//   parity 0 none, 1 odd, 2 even; dataBits 5..8; stopBits 1 or 2.
//   baudRate is set exactly (and read back) or the open fails with
//     kComBadSetting; a pseudo-terminal, which has no line, may keep its own.
//   inputQueueSize is not limited here (the system's buffer holds the input).
//   outputQueueSize: a writer never runs more than this many bytes ahead of
//     the wire (< 1: 512).
// A port that is already open is closed first. The read time-out starts at
// 10 s. Returns 0, or a negative code; GetComErrorText tells why.
int OpenComConfig(int port, const char *deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize);

// The read time-out: a read gives up when no byte has come for this long
// (each byte starts it again). Writes give up when the system takes no byte
// for this long. 0 makes reads return at once.
int SetComTime(int port, double timeoutSeconds);

// Queue bytes for sending, in order. Returns once every byte is in the output
// queue (which is kept at most outputQueueSize bytes ahead of the wire): the
// count written, kComTimeout when the system took no byte within the
// time-out, or a failure code.
int ComWrt(int port, const char *buffer, int count);
// One byte (the low 8 bits of `byte`); 1 on success.
int ComWrtByte(int port, int byte);

// The next byte, 0..255, or kComTimeout, or a failure code.
int ComRdByte(int port);

// Reads until `terminationByte` arrives (taken from the input, neither stored
// nor counted), `count` bytes are stored, or the time-out passes with no byte.
// Returns the number stored (0 when the terminator came first), or
// kComTimeout when the time-out ended the read: the bytes that came before it
// are then in `buffer` but are taken from the input and not counted. A
// terminationByte outside 0..255 means none. Nothing is written past `count`,
// and no NUL is added.
int ComRdTerm(int port, char *buffer, int count, int terminationByte);

// Received bytes waiting to be read.
int GetInQLen(int port);
// Drops every received byte not yet read.
int FlushInQ(int port);

// Echo cancelling, for half-duplex adapters whose receiver hears their own
// sender: every byte written comes back before the device's answer.
//   kComEchoOff: what is received is handed out as it comes (the default).
//   kComEchoDetect: the bytes written from now on are remembered; when the
//     first byte received is the first of them, the link echoes (the state
//     becomes kComEchoOn), otherwise it does not (kComEchoOff). Once it
//     echoes, a received byte that is the oldest written byte not yet heard
//     back is dropped, and any other is handed on as the device's: the device
//     may answer while the host still sends (the synchronisation).
//   kComEchoOn: the link is known to echo, and the device answers only what
//     it has heard: each received byte that is the oldest written byte not
//     yet heard back is dropped, and while written bytes are not yet heard
//     back every byte received must be the oldest of them. Another byte is an
//     echo mismatch: the read that comes to it returns kComEchoMismatch
//     (GetComErrorText names the byte sent and the byte heard) and the
//     remembered bytes are forgotten, so that what comes next is judged
//     afresh. Bytes remembered while detecting may come back or be lost
//     without a mismatch. Bytes whose echo has not come when a read has
//     waited its whole time-out are taken as lost and forgotten too.
// Reads, GetInQLen and FlushInQ see only what the filter passed (a mismatch
// counts as one byte; FlushInQ drops it with the rest). While not off,
// GetInQLen looks at what has arrived (without waiting) and FlushInQ drops
// only what has arrived, so that an echo still on its way is recognised; a
// write first takes in what has arrived, which cannot be its echo. Opening a
// port sets it off.
enum {
    kComEchoOff = 0,
    kComEchoDetect = 1,
    kComEchoOn = 2,
};
// Setting kComEchoOn while detection found the echo keeps the bytes not yet
// heard back (they may still come); from kComEchoOff it starts with none.
int SetComEcho(int port, int mode);
// The echo state of the port (kComEcho...), or a failure code.
int GetComEcho(int port);

// The modem lines: dtr and rts each 1 (asserted), 0 (released) or -1 (left
// as they are). 0, or kComBadSetting when the port has no such lines (a
// pseudo-terminal) or refuses them; GetComErrorText tells why.
int SetComModemLines(int port, int dtr, int rts);

// RS-485 adapters whose driver is switched by RTS: RTS asserted while the
// host sends and released once the last byte has left the wire, so that the
// device's answer can come. on 1 switches it on, 0 off (as a port opens).
//   kComRs485Driver: the system's own RS-485 mode does it (the driver offers
//     one: Linux TIOCSRS485, Windows RTS_CONTROL_TOGGLE).
//   kComRs485Toggled: the driver has none; each ComWrt asserts RTS, writes,
//     waits until the bytes have left the wire and releases RTS.
//   kComBadSetting: the port cannot set RTS at all (a pseudo-terminal), and
//     sends without it; GetComErrorText tells why.
// Closing the port puts the system's RS-485 mode back as it was.
enum {
    kComRs485Off = 0,
    kComRs485Driver = 1,
    kComRs485Toggled = 2,
};
int SetComRs485Rts(int port, int on);

// Whether the driver took the low-latency request made when the port was
// opened: 1 it did (received bytes are handed on at once), 0 it refused or
// the system makes none (a USB adapter's own latency timer then holds short
// answers back; ports.h ReadPortLatency tells its value), or a failure code.
int GetComLowLatency(int port);

// Sends what is queued (waiting at most as long as the wire needs for it, plus
// a margin), wakes any call blocked on the port, and closes it.
int CloseCom(int port);

// The OS's words for the last failure on this port (or of the last open of
// it), taken at the failing call; empty when there is none.
std::string GetComErrorText(int port);

// The device that COM `port` was last opened on ("/dev/ttyUSB0",
// "\\.\COM3"), kept after it is closed or gone; empty when it never opened.
std::string GetComDevice(int port);
