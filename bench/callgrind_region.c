/* Marks the regions that callgrind counts. bench/callgrind.py builds this file
 * as a shared library and calls it through ctypes in a process started with
 * --collect-atstart=no: region_begin() switches counting on, region_end()
 * switches it off and writes what was counted since the last region_end() to a
 * file of its own. Outside valgrind both do nothing. */
#include <valgrind/callgrind.h>

void region_begin(void) {
    CALLGRIND_TOGGLE_COLLECT;
}

void region_end(void) {
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS;
}
