/* Placeholder until the backend lands. */
#include "dravdb.h"
#include "internal.h"

const char *const grgDravParamList[5] = {};
int ExpendBufSize([[maybe_unused]] char **buffer, [[maybe_unused]] int size, [[maybe_unused]] int needed, [[maybe_unused]] int preserve) { return -1; }
char * DRAVDBEscapeStringEX3([[maybe_unused]] int dbtype, [[maybe_unused]] const char *tmpl, ...) { return nullptr; }
char * SQLITEEscapeStringEX3([[maybe_unused]] const char *tmpl, [[maybe_unused]] va_list ap) { return nullptr; }
char * PGSQLEscapeStringEX3([[maybe_unused]] const char *tmpl, [[maybe_unused]] va_list ap) { return nullptr; }
