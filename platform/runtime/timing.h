// Timer resolution for the short pauses of the serial protocols.
//
// Some systems round every sleep up to a coarse timer tick (Windows: 15.6 ms
// unless a program asks for 1 ms), which would stretch a pause of a few
// milliseconds to several times its length. While precise timing is held,
// Delay keeps to about a millisecond there; where sleeps are already precise
// (Linux) holding it does nothing. Pairs may nest and any thread may call
// them; each Begin needs one End.
#pragma once

void BeginPreciseTiming(void);
void EndPreciseTiming(void);

// Holds precise timing for the life of the object.
class PreciseTimingScope {
public:
    PreciseTimingScope() { BeginPreciseTiming(); }
    ~PreciseTimingScope() { EndPreciseTiming(); }
    PreciseTimingScope(const PreciseTimingScope &) = delete;
    PreciseTimingScope &operator=(const PreciseTimingScope &) = delete;
};
