// Standard input as the operator's keyboard: whether it is a terminal, and
// waiting for Enter in steps short enough to notice Ctrl-C in between.
#pragma once

namespace korvex {

// True when standard input is a terminal (on Windows: a console).
bool InputIsTerminal();

// Drops what was typed on the input terminal and not read yet, so that an
// earlier key does not answer a question asked now. Nothing for a pipe or a
// file, whose lines were meant to be read.
void DiscardTypedInput();

// Waits up to timeoutS for a line end on standard input, reading the line.
// 1: a line ended (each line end counts once, also several read at a time);
// 0: none within the time; -1: the input ended or cannot be read.
int WaitForInputLine(double timeoutS);

}  // namespace korvex
