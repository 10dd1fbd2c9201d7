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

// A message larger than the window left where it is in the file, to be read
// as it is decoded: its bytes, without the empty line after it.
struct mbox_in_file {
    int fd = -1;
    std::int64_t at = 0;
    std::uint64_t n = 0;  // 0: no such message
};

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
    // A message larger than the window is left in the file (`large`) rather
    // than read into `big`: decoded messages, whose attachments are counted
    // as they are read and never held.
    bool leave_large = false;
    mbox_in_file large;          // the one mbox_next just gave, when left there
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
// with "From " (or is empty). With r.leave_large, a message larger than the
// window comes as MBOX_MESSAGE with *message empty and r.large telling where
// it is (r.large.n is 0 for every other message).
mbox_result mbox_next(mbox_reader& r, std::span<const std::uint8_t>* message);

// A message mbox_next left in the file, parsed into *out. Decoded
// (inet_current_decoding), as inet_message_prepare_read parses it: its start
// (the header block) read first, the rest a piece at a time as it is
// decoded, so that memory is two pieces of the window's size and the text.
// Raw, read whole into `whole`, which the message's body is part of until
// it is stored. A read that fails (or finds the file shorter) makes
// out.state READ_FAILED, *err its error number (0: the file grew shorter).
// Prints nothing and touches no base.
void mbox_prepare_large(const mbox_in_file& m, inet_history history, uninit_bytes& whole, inet_prepared& out,
                        int* err);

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
    mbox_in_file large;        // or, n > 0, left in the file: the taker prepares it
};

// The mailbox read with mbox_next, its messages copied out in chunks and
// parsed (inet_message_prepare) on worker threads, one for each processor
// the process may use (plat_processors) up to six, while the caller stores
// the ones before; a message left in the file (r.leave_large) is the
// caller's to read and parse, so that one such message at a time is in
// memory, as without reading ahead. Memory: two chunks of 128 KiB more than
// there are workers (a chunk holding one message up to the window's size is
// that large) and the parsed messages of as many chunks. nullptr when no
// thread may be used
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
