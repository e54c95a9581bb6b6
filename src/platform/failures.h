// What the layer does when a host call fails: the OS/2 code for the errno,
// the one decision of which failures leave the run incomplete, and how they
// are worded.
#pragma once

#include "platform/host.h"
#include "platform/os2.h"

#include <string>

// Given an errno: the OS/2 code for it (2, 3, 5, 18, 32, 206, else 31),
// remembered with the errno as the layer's last failure for error_text.
USHORT os2_error(int error_number);

// The same for a code the layer chooses itself, with the errno whose words
// fit it: returns code.
USHORT os2_failure(USHORT code, int error_number);

// The same for a failure the layer words itself ("not following /tmp/x, a
// link that ..."): error_text gives those words for the code it returns.
USHORT os2_refusal(USHORT code, const std::string &words);

// What the layer was doing when a host call failed.
enum class Attempt {
    enter,       // opening a directory below the start to sweep it
    list,        // reading a directory's entries
    examine,     // finding an entry's kind or size
    remove_file, // deleting a file
    remove_dir,  // removing a directory
};

// Given what failed, on which host path, and the errno: unless the failure
// only means that the entry is no longer there (or, for a directory removal,
// that it still holds entries or is no directory any more, or, for a file,
// that it became a directory), says "sweep: HOST-PATH: cannot ...: REASON"
// and records that the run passed something over. Returns the OS/2 code for
// the errno either way. A directory removal that failed for another reason
// is judged by what the directory held (see removal_fails) before it comes
// here.
USHORT attempt_failed(Attempt attempt, const std::string &host_path, int error_number);

// What a directory held when the sweep was done with it, as its parent's
// kept listing records it (see ENTRY_SWEPT in dirstack.h), or as the start's
// own level shows it.
enum class Content {
    empty,       // its listing was read, and everything in it went
    holds,       // its listing was read, and something in it stayed or was never listed
    unknown,     // its listing was never read: it could not be entered or listed, or lay too deep
    not_entered, // not entered by design (a mount point under one_file_system, or
                 // a directory reached twice); it stays
};

// Given the attributes of a directory's entry in its parent's kept listing:
// what the directory held.
Content content_of(USHORT entry_attr);

// Given the errno of a failed removal of a directory and what it held:
// whether the run must say so and count it as passed over. Only a directory
// left empty that still could not be removed is a failure; one that held
// anything (a kept file, an entry no listing shows, a kept subdirectory) is
// not, whatever the error, and neither is one that is gone or no directory
// any more.
bool removal_fails(int error_number, Content content);

// Says "sweep: HOST-PATH: WHAT" and records that the run passed something over.
void pass_over_host(const std::string &host_path, const char *what);

// Forgets the run's failures: nothing was passed over, and no failure is
// the layer's last. For a process that runs the logic more than once (the
// tests).
void forget_failures();

// The line error_message (host.h) says: "sweep: SUBJECT: WHAT\n", or
// "sweep: SUBJECT: WHAT: DETAIL\n" when detail is not null, or "sweep: WHAT"
// and so on when subject is null; the subject quoted as append_quoted
// quotes it, the rest shown as append_displayed shows it.
std::string message_line(const char *subject, const char *what, const char *detail);

// Appends the NUL-terminated text as display_text (text/display.h) shows
// it, so that a name can neither split a line of output nor reach the
// terminal as a control.
void append_displayed(std::string *line, const char *text);

// Appends the NUL-terminated text as shell_quote (text/quote.h) quotes it:
// a name in a message, which the user can paste back into a shell.
void append_quoted(std::string *line, const char *text);

// Says "sweep: WHAT: out of memory" on standard error, in these words even
// where there is no memory left to word it as other messages are.
void say_out_of_memory(const char *what);
