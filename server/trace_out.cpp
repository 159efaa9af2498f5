// The trace's side of the order of answers and their lines, while it holds none back.
#include "trace_out.h"

uint64_t trace_made() {
    return 0;
}

bool trace_out(uint64_t) {
    return true;
}

bool trace_held_full() {
    return false;
}

void trace_on_out(void (*)()) {}
