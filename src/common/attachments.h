/*
 * The things that live beside a connection and hold engine state of it
 * (prepared statements, result streams, bulk loads): each is linked into
 * its connection's list, so that closing the connection can make every one
 * let go of the engine first and leave it a shell that only frees.  An
 * intrusive doubly linked list: linking and unlinking allocate nothing and
 * cannot fail.  One connection and its attachments are used by one thread
 * at a time, so there is no lock.
 */
#ifndef DRAVDB_COMMON_ATTACHMENTS_H
#define DRAVDB_COMMON_ATTACHMENTS_H

namespace dravdb {

struct Attachment {
    Attachment *prev = nullptr; /* the member linked after this one; null for the head */
    Attachment *next = nullptr; /* the member linked before this one */
    void *owner = nullptr;      /* the record this link sits in */
    /* Releases the owner's engine side when the connection closes; the
     * link is already off the list. */
    void (*detach)(Attachment *self) = nullptr;
};

/* A connection's attachments, newest first.  Zero bytes are an empty list,
 * so that it can sit in a record that is calloc'ed. */
struct AttachmentList {
    Attachment *head;

    void add(Attachment *a) noexcept {
        a->prev = nullptr;
        a->next = head;
        if (head) head->prev = a;
        head = a;
    }

    /* Unlinks a; a link that is not on the list is left alone. */
    void remove(Attachment *a) noexcept {
        if (a->prev) {
            a->prev->next = a->next;
        } else if (head == a) {
            head = a->next;
        } else {
            return;
        }
        if (a->next) a->next->prev = a->prev;
        a->prev = a->next = nullptr;
    }

    /* Detaches every member, newest first. */
    void detach_all() noexcept {
        while (Attachment *a = head) {
            remove(a);
            a->detach(a);
        }
    }
};

}  // namespace dravdb

#endif
