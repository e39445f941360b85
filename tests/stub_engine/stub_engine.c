/* Stand-ins for the skin engine library in binding tests: one that records
   the call it gets, and (built with KADA_STUB_NO_EXPORT) one that lacks the
   export the program calls. */
#include <string.h>

static char last_path[4096];
static char last_argument[4096];
static int calls;

__attribute__((visibility("default"))) int stub_calls(void) { return calls; }
__attribute__((visibility("default"))) const char* stub_last_path(void) { return last_path; }
__attribute__((visibility("default"))) const char* stub_last_argument(void) { return last_argument; }

#ifndef KADA_STUB_NO_EXPORT
__attribute__((visibility("default"))) int SkinH_Attach(void) { return 0; }

__attribute__((visibility("default"))) int SkinH_Attach_Ex(const char* path, const char* argument) {
    ++calls;
    strncpy(last_path, path ? path : "(null)", sizeof last_path - 1);
    strncpy(last_argument, argument ? argument : "(null)", sizeof last_argument - 1);
    return 42;
}
#else
__attribute__((visibility("default"))) int SkinH_Attach(void) { return 0; }
#endif
