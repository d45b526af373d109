/* SPDX-License-Identifier: MIT */
/*
 * quickstart: open (or create) an SQLite database file, store a few rows
 * with a parameter template, and read them back through the uniform calls.
 *
 *   quickstart /tmp/demo.db
 */
#include <stdio.h>
#include <stdlib.h>

#include "dravdb.h"

/* For statements whose rows are not wanted, hence the NULL result. Non-zero means failure, so
   calls can be chained with || and stop at the first one that fails. */
static int run(DRAVDBHandle *db, const char *sql) {
    if (DRAVDBExecute(db, sql, NULL) != 0) {
        fprintf(stderr, "quickstart: %s\n", DRAVDBErrorGet(db));
        return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] != '/') {
        fprintf(stderr, "usage: quickstart /absolute/path/to/file.db\n");
        return 2;
    }
    /* The SQLite backend opens existing files only; an empty file is an
     * empty database. */
    FILE *f = fopen(argv[1], "a");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    /* Append mode creates a missing file but keeps the contents of an existing one. */
    fclose(f);

    DRAVDBHandle *db = DRAVDBConnect(NULL, NULL, NULL, argv[1]);
    if (!db) {
        /* There is no handle to ask for an error message here, so only the path is printed. */
        fprintf(stderr, "quickstart: cannot open %s\n", argv[1]);
        return 1;
    }
    if (run(db, "DROP TABLE IF EXISTS member") || run(db, "CREATE TABLE member (id INTEGER, name TEXT, note TEXT)")) {
        DRAVDBClose(db);
        return 1;
    }

    /* The NULL ends the insert loop. */
    static const char *names[] = {"Ann", "O'Brien", "50%_off", NULL};
    DRAVDBTransBegin(db);
    for (int i = 0; names[i]; i++) {
        /* VAR is escaped for the quotes around it, while NEVAR is pasted in as it stands and so
           brings its own quotes or the bare word NULL. The second row becomes VALUES (2,
           'O''Brien', NULL). */
        char *sql = DRAVDBEscapeStringEX3(DRAVDBDatabaseTypeGet(db),
                                          "INSERT INTO member VALUES (@DRAV:INT, '@DRAV:VAR', @DRAV:NEVAR)", i + 1,
                                          names[i], i == 1 ? "NULL" : "'regular'");
        /* The expanded text belongs to the caller and is freed on both paths; free accepts the
           NULL of a failed expansion. */
        if (!sql || run(db, sql)) {
            free(sql);
            DRAVDBTransRollback(db);
            DRAVDBClose(db);
            return 1;
        }
        free(sql);
    }
    DRAVDBTransCommit(db);

    DRAVDBResult *res = NULL;
    if (DRAVDBExecute(db, "SELECT id, name, note FROM member ORDER BY id", &res) != 0) {
        fprintf(stderr, "quickstart: %s\n", DRAVDBErrorGet(db));
        DRAVDBClose(db);
        return 1;
    }
    int row;
    printf("%-4s %-10s %s\n", "id", "name", "note");
    while (DRAVDBFetchRow(res, &row) == 0)
        printf("%-4s %-10s %s\n", DRAVDBFetchField(res, row, "id"), DRAVDBFetchField(res, row, "name"),
               DRAVDBFetchField(res, row, "note"));
    printf("(%d rows)\n", DRAVDBNumRows(res));
    DRAVDBFreeResult(res);

    /* A LIKE pattern whose value holds the wildcards % and _ literally. */
    char *like = DRAVDBEscapeStringEX3(DRAVDB_SQLITE, "SELECT name FROM member WHERE name LIKE '%@DRAV:LVAR%'", "%_");
    /* The condition becomes LIKE '%\%\_%' escape '\', which of the three names matches only
       50%_off. */
    if (like && DRAVDBExecute(db, like, &res) == 0) {
        /* Row 0 is read directly, without DRAVDBFetchRow, and only when the result has a row. */
        printf("names containing \"%%_\": %d (%s)\n", DRAVDBNumRows(res),
               DRAVDBNumRows(res) ? DRAVDBFetchField(res, 0, "name") : "");
        DRAVDBFreeResult(res);
    }
    free(like);
    DRAVDBClose(db);
    return 0;
}
