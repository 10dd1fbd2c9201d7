// mbox2vel: Internet mail where it lives (an mbox file, a Maildir, an MH
// folder) into a VEL base, each message as INET2VEL stores a message file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/convhelp.h"
#include "rfc822/rfc822.h"

// ---- reading an mbox file as a stream ---------------------------------------------

// The bytes read at a time, and the most a message takes in place: a larger
// one is read again on its own once its end is found, so memory stays this
// window plus the largest message.
constexpr std::size_t MBOX_WINDOW = 1u << 20;
// The least window that works: a separator and a line end must fit.
constexpr std::size_t MBOX_MIN_WINDOW = 16;

// An mbox file read from its start to the length it had when it was opened:
// each message is the bytes after its "From " line up to the "From " line
// that begins the next (a line that begins "From " right after a line end),
// or the end, without the empty line ("\n" or "\r\n") just before that. Lines
// that begin ">From " are bytes like any other.
struct mbox_reader {
    int fd = -1;                 // read with plat_pread; not closed here
    std::int64_t length = 0;     // where the mailbox ends for this run
    std::size_t window = MBOX_WINDOW;
    uninit_bytes buf;            // file bytes [base, base + have)
    std::int64_t base = 0;
    std::size_t have = 0;
    bool at_end = false;         // the window holds the last byte there is
    std::int64_t next_from = 0;  // where the next "From " line begins; -1 after the last message
    // The message whose end is being searched for: where it begins (-1:
    // none), where the search goes on, and whether the window still holds it.
    std::int64_t start = -1, search = 0;
    bool kept = true;
    uninit_bytes big;            // a message larger than the window
    std::uint64_t number = 0;    // of the message being read, from 1
};

enum mbox_result {
    MBOX_MESSAGE,     // *message holds it, until the next call
    MBOX_END,         // no message is left
    MBOX_LARGE,       // the message is larger than the window: the next call
                      // reads on to its end, a long read (release the base first)
    MBOX_READ_ERROR,  // a read failed, or the file grew shorter under a message
    MBOX_NO_MEMORY,   // a message larger than the window could not be held
    MBOX_TOO_LARGE,   // a message whose body no data field holds
};

// Reads the first window of the file `fd` of `length` bytes: MBOX_MESSAGE
// done, then r.buf[0..r.have) is the start of the file (empty for an empty
// file), for telling what it is; MBOX_READ_ERROR; MBOX_NO_MEMORY.
mbox_result mbox_start(mbox_reader& r, int fd, std::int64_t length, std::size_t window = MBOX_WINDOW);
// The next message. REQUIRES: mbox_start succeeded on a file that begins
// with "From " (or is empty).
mbox_result mbox_next(mbox_reader& r, std::span<const std::uint8_t>* message);

// Whether the message of `length` bytes at `offset` in `fd` (longer than
// INET_MAX_BODY) still has a body a data field holds, told as INET2VEL tells
// a file too large: by its header block in the first megabyte.
// MBOX_MESSAGE it fits; MBOX_TOO_LARGE; MBOX_READ_ERROR; MBOX_NO_MEMORY.
mbox_result mbox_body_fits(int fd, std::int64_t offset, std::uint64_t length);

// ---- reading and parsing ahead ------------------------------------------------------

// One step of an mbox read ahead: a message parsed and ready to store
// (MBOX_MESSAGE), MBOX_LARGE (the next message is larger than the window and
// is being read; release the base meanwhile), or what ended the reading
// (MBOX_END or an error), as mbox_next gives them, in the mailbox's order.
struct mbox_item {
    mbox_result kind = MBOX_END;
    std::uint64_t number = 0;  // of the message, from 1 (r.number after mbox_next)
    int err = 0;               // MBOX_READ_ERROR: the read's error number (0: the file grew shorter)
    inet_prepared message;     // MBOX_MESSAGE: parsed with INET_CHECK_HISTORY
};

// The mailbox read with mbox_next, its messages copied out in chunks and
// parsed (inet_message_prepare) on worker threads, one for each processor
// the process may use (plat_processors) up to six, while the caller stores
// the ones before. Memory: two chunks of 128 KiB more than there are workers
// (a chunk holding one message up to the window's size is that large), the
// parsed messages of as many chunks, and one message larger than the window
// at most, as without reading ahead. nullptr when no thread may be used
// (plat_threads_allowed) or none could be had: then the caller reads with
// mbox_next itself. REQUIRES: as mbox_next; `r` is the
// workers' until mbox_ahead_stop.
struct mbox_ahead;
mbox_ahead* mbox_ahead_start(mbox_reader& r);
// The next item; good until the next call. After MBOX_END or an error there
// is nothing more to take.
mbox_item& mbox_ahead_next(mbox_ahead* a);
// Ends the reading (whether or not every item was taken) and the threads;
// nullptr is ignored.
void mbox_ahead_stop(mbox_ahead* a);

// ---- the program -------------------------------------------------------------------

// mbox2vel <mailbox> <vel_name>. Returns the exit code: 0 after a complete
// run, 1 after its error line. The base is left open for program exit.
int mbox2vel_main(int argc, char** argv);
