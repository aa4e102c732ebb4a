// The padding tool's command, callable from a program of its own (main.cpp)
// and from the fuzz target of its arguments.
#pragma once

// Runs `padding SIZE FILL FILE` with argv as main receives it; returns the
// exit status.
int padding_main(int argc, char** argv);
