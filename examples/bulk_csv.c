/* SPDX-License-Identifier: MIT */
/*
 * bulk_csv: loads a CSV file into an existing table in one bulk load,
 * all or nothing (PostgreSQL COPY, SQLite one prepared INSERT inside a
 * savepoint), reading one record at a time however large the file.  The
 * first record names the columns.  Fields are separated by ',', records
 * end with LF or CRLF, and a field in double quotes may hold ',', line
 * breaks and '"' written '""' (RFC 4180).  An unquoted empty field is SQL
 * NULL, a quoted one ("") the empty text.
 *
 *   bulk_csv DATABASE TABLE FILE.csv
 *   bulk_csv 'file:/tmp/demo.db' member member.csv
 *   bulk_csv postgresql://app@db1/app member member.csv
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dravdb.h"

/* One record: its fields' bytes one after the other, each ended by a NUL. */
struct record {
    char *text;          /* the fields' bytes */
    size_t used;         /* bytes of text in use */
    size_t size;         /* bytes allocated for text */
    size_t *start;       /* offset in text of each field */
    int *null;           /* 1 for an unquoted empty field */
    int count;           /* fields in the record */
    int room;            /* entries allocated for start, null and values */
    const char **values; /* the fields as DRAVDBBulkRow takes them */
};

static int append(struct record *r, char c) {
    if (r->used == r->size) {
        size_t size = r->size ? 2 * r->size : 256;
        char *text = realloc(r->text, size);
        if (!text) return -1;
        r->text = text;
        r->size = size;
    }
    r->text[r->used++] = c;
    return 0;
}

static int begin_field(struct record *r) {
    if (r->count == r->room) {
        int room = r->room ? 2 * r->room : 16;
        size_t *start = realloc(r->start, room * sizeof *start);
        if (start) r->start = start;
        int *null = realloc(r->null, room * sizeof *null);
        if (null) r->null = null;
        const char **values = realloc(r->values, room * sizeof *values);
        if (values) r->values = values;
        if (!start || !null || !values) return -1;
        r->room = room;
    }
    r->start[r->count] = r->used;
    r->null[r->count] = 1; /* until a quote or a byte says otherwise */
    r->count++;
    return 0;
}

/* Reads the next record from in: its number of fields, 0 at the end of
 * the input, or -1 with the reason in why.  *line counts the lines read. */
static int read_record(FILE *in, struct record *r, long *line, const char **why) {
    int quoted = 0, closed = 0; /* inside quotes; after the closing quote */
    int c = getc(in);
    if (c == EOF) return 0;
    r->used = 0;
    r->count = 0;
    if (begin_field(r)) goto no_memory;
    for (;; c = getc(in)) {
        if (quoted) {
            if (c == EOF) {
                *why = "a quoted field does not end";
                return -1;
            }
            if (c == '"') {
                c = getc(in);
                if (c != '"') {
                    quoted = 0;
                    closed = 1;
                    ungetc(c, in);
                    continue;
                }
            } else if (c == '\n') {
                ++*line;
            }
            if (append(r, (char)c)) goto no_memory;
            continue;
        }
        if (c == '\r') {
            c = getc(in);
            if (c != '\n') {
                *why = "a carriage return that does not end the line";
                return -1;
            }
        }
        if (c == ',' || c == '\n' || c == EOF) {
            if (append(r, '\0')) goto no_memory;
            if (c != ',') break;
            if (begin_field(r)) goto no_memory;
            closed = 0;
            continue;
        }
        if (closed) {
            *why = "text after a closing quote";
            return -1;
        }
        if (c == '"') {
            if (r->used != r->start[r->count - 1]) {
                *why = "a quote inside an unquoted field";
                return -1;
            }
            quoted = 1;
            r->null[r->count - 1] = 0;
            continue;
        }
        r->null[r->count - 1] = 0;
        if (append(r, (char)c)) goto no_memory;
    }
    ++*line;
    for (int i = 0; i < r->count; i++) r->values[i] = r->null[i] ? NULL : r->text + r->start[i];
    return r->count;
no_memory:
    *why = "out of memory";
    return -1;
}

static void release(struct record *r) {
    free(r->text);
    free(r->start);
    free(r->null);
    free(r->values);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bulk_csv DATABASE TABLE FILE.csv\n");
        return 2;
    }
    const char *file = argv[3];
    FILE *in = fopen(file, "rb");
    if (!in) {
        perror(file);
        return 1;
    }
    struct record header = {0}, row = {0};
    const char *why = NULL;
    long line = 0, at = 0; /* lines read; the line where the record begins */
    int columns = read_record(in, &header, &line, &why);
    int status = 1;
    DRAVDBHandle *db = NULL;
    DRAVDBBulk *load = NULL;
    long long loaded = 0;
    if (columns <= 0) {
        fprintf(stderr, "bulk_csv: %s, line 1: %s\n", file, columns ? why : "no header naming the columns");
        goto out;
    }
    db = DRAVDBConnectURI(argv[1]);
    if (!db) {
        fprintf(stderr, "bulk_csv: %s\n", DRAVDBConnectErrorGet());
        goto out;
    }
    /* The names are quoted as identifiers: on PostgreSQL they keep their
     * case as the header writes them. */
    load = DRAVDBBulkBegin(db, argv[2], columns, header.values);
    if (!load) {
        fprintf(stderr, "bulk_csv: %s\n", DRAVDBErrorGet(db));
        goto out;
    }
    for (;;) {
        at = line + 1;
        int fields = read_record(in, &row, &line, &why);
        if (fields == 0) break;
        if (fields != columns) {
            char counts[80];
            if (fields > 0) {
                snprintf(counts, sizeof counts, "%d fields, but the header names %d columns", fields, columns);
                why = counts;
            }
            fprintf(stderr, "bulk_csv: %s, line %ld: %s; nothing was loaded\n", file, at, why);
            goto out;
        }
        if (DRAVDBBulkRow(load, row.values, NULL) != 0) {
            /* The library's reason names the row that failed. */
            fprintf(stderr, "bulk_csv: %s; nothing was loaded\n", DRAVDBErrorGet(db));
            goto out;
        }
    }
    if (ferror(in)) {
        perror(file);
        goto out;
    }
    loaded = DRAVDBBulkEnd(load); /* frees the load, whatever it gives */
    load = NULL;
    if (loaded < 0) {
        fprintf(stderr, "bulk_csv: %s; nothing was loaded\n", DRAVDBErrorGet(db));
        goto out;
    }
    printf("(%lld rows loaded)\n", loaded);
    status = 0;
out:
    if (load) DRAVDBBulkAbort(load); /* loads nothing */
    DRAVDBClose(db);
    release(&header);
    release(&row);
    fclose(in);
    return status;
}
