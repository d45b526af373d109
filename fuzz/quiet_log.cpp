// SPDX-License-Identifier: MIT
// The library logs its refusals to the system log; under the fuzzer that
// would be millions of lines in the machine's log.  These definitions take
// the calls instead, as the tests' log capture does.
#include <cstdarg>

extern "C" {
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
}
