/* SPDX-License-Identifier: MIT */
/*
 * What a connection hands out that lives on its connection (prepared
 * statements, result streams, bulk loads) and may outlive it: each such
 * object embeds an Attachment, and the connection keeps them in one
 * intrusive list, so that closing the connection can release the engine's
 * side of each one first and leave the object itself to its owner, who can
 * then only free it.  Nothing here allocates.
 */
#ifndef DRAVDB_COMMON_ATTACHMENTS_H
#define DRAVDB_COMMON_ATTACHMENTS_H

#include <cstddef>

namespace dravdb {

struct Attachment {
    Attachment *prev;
    Attachment *next;
    /* The connection is going: release what the object holds of it and
     * forget it.  Called with the object already unlinked. */
    void (*release)(Attachment *self) noexcept;
};

/* All zero is an empty list, so that it may live in calloc'd records. */
struct AttachmentList {
    Attachment *first;

    void add(Attachment *a) noexcept {
        a->prev = nullptr;
        a->next = first;
        if (first) first->prev = a;
        first = a;
    }
    /* a must be in this list. */
    void remove(Attachment *a) noexcept {
        if (a->prev) a->prev->next = a->next;
        else first = a->next;
        if (a->next) a->next->prev = a->prev;
        a->prev = a->next = nullptr;
    }
    /* Unlinks every object and calls its release, newest first. */
    void release_all() noexcept {
        while (Attachment *a = first) {
            remove(a);
            a->release(a);
        }
    }
};

/* The record of type T whose Attachment member, at `offset` (offsetof), is a. */
template <class T> T *attached(Attachment *a, std::size_t offset) noexcept {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(a) - offset);
}

}  // namespace dravdb

#endif
