// The parsers end a bad command line through om_show_usage(); under the
// fuzzer that must come back to the target instead of ending the process.
#pragma once
#include <csetjmp>

inline jmp_buf usage_escape;

[[noreturn]] void om_show_usage() { longjmp(usage_escape, 1); }
