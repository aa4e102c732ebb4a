// padding SIZE FILL FILE: see padding.cpp.
#include "padding.h"

int main(int argc, char** argv) { return padding_main(argc, argv); }
