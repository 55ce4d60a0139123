// The fixed texts of a base's status line, which the status-line writer
// prints in pieces as the steps report: a piece for each step, and the
// first failure ends the line with its text. Scripts read these texts byte
// for byte.
//
// A few carry trailing blanks that are part of them: a progress counter is
// printed in place, followed by as many backspaces as it has characters,
// and the piece after it is printed over it; the blanks blot out what of
// the counter that piece would leave on the line.
//
// The pieces that hold numbers are formatted where the writer prints them,
// so that the compiler checks each format against its arguments.
#pragma once

namespace velmora {

// ---- The data file cannot be had ---------------------------------------------

// Gone, or held by another program right now: the next run may well have it.
inline constexpr char kCantOpenText[] = "can't open\n";
inline constexpr char kAccessDeniedText[] = "access denied\n";
inline constexpr char kOpenErrorText[] = "open error\n";
// A writer waits for a data file that another name (a hard-linked
// snapshot) shares, just before it would be replaced: nothing was renamed.
inline constexpr char kInUseText[] = "in use, next run packs it\n";
// The data file or the index was removed or replaced by another program
// between the open and a rename: nothing more was renamed.
inline constexpr char kChangedText[] = "changed while packed, next run packs it\n";
// A file could not be opened or made for a reason that names itself: the
// process may open no more files (its limit, or the system's), or a name
// is longer than the system takes.
inline constexpr char kTooManyFilesText[] = "too many open files\n";
inline constexpr char kNameTooLongText[] = "name too long\n";

// ---- The data file is no sound base -------------------------------------------

inline constexpr char kReadErrorText[] = "read error\n";
inline constexpr char kTooLargeText[] = "too large\n";
inline constexpr char kBadHeaderText[] = "bad header\n";
// Behind the number of frames recorded.
inline constexpr char kTooManyText[] = "too many messages\n";
// The verdicts of the chain check, each followed by kUseRepairText.
inline constexpr char kLostFramesText[] = "lost frames, ";
inline constexpr char kBaseDamagedText[] = "base damaged, ";
inline constexpr char kOverlappedFramesText[] = "overlapped frames, ";
inline constexpr char kUseRepairText[] = "use SQFIX\n";

// A repair of a damaged base ends its line with "repaired: %u kept, %u left
// out\n" (the messages kept and the message frames left out), in place of
// kUseRepairText, or behind the verdict's text and this where the verdict
// ends the line itself. Copies kept aside under a number ("<name>.damaged.N")
// add ", copies .damaged.%u" before the line end; under ".damaged" the line
// says nothing of them.
inline constexpr char kRepairAfterText[] = ", ";
// The names of a repair's copies ("<name>.damaged.N") would be longer than a
// file name may be: nothing was written.
inline constexpr char kCopiesNameTooLongText[] = "name too long for its copies\n";
// A data file whose header is gone holds no message frame either: it may be
// no base at all, and is not repaired.
inline constexpr char kNoMessageFoundText[] = "no message found\n";

// ---- The index -------------------------------------------------------------------

// No index belongs to the data file (kOpenErrorText), it cannot be read
// (kReadErrorText), or a record is not its message's.
inline constexpr char kSyncErrorText[] = "sync error\n";

// ---- A base that is left as it is ------------------------------------------------

inline constexpr char kOkText[] = "ok   \n";
// Another data file beside it has the same name but for letter case.
inline constexpr char kCaseTwinText[] = "case twin, not packed\n";
// The messages are sound, but the free chain is not as the message API
// walks it: the API refuses to write to the base until a pack, which
// leaves no free frames.
inline constexpr char kFreeFramesDamagedText[] = "free frames damaged, next pack mends it\n";
// The run could not give the new files the data file's owner: it is
// neither that owner nor allowed to give files away.
inline constexpr char kNotOwnerText[] = "not the owner, not packed\n";

// ---- Packing ----------------------------------------------------------------------

inline constexpr char kDataWrittenText[] = "done - ";   // the packed data file
inline constexpr char kIndexStepText[] = "SQI ";        // the index step begins
inline constexpr char kIndexWrittenText[] = "done: ";   // both files are flushed
inline constexpr char kCreateErrorText[] = "create error\n";
inline constexpr char kWriteErrorText[] = "write error \n";
inline constexpr char kCopyReadErrorText[] = "read error  \n";  // a frame to copy
inline constexpr char kVerifyErrorText[] = "verify error\n";
inline constexpr char kFlushErrorText[] = "flush error\n";
inline constexpr char kRenameErrorText[] = "rename error\n";
// A replacement stopped between or after its renames: the next run
// finishes it.
inline constexpr char kRenameLeftText[] = "rename error, next run finishes it\n";
inline constexpr char kFlushLeftText[] = "flush error, next run finishes it\n";

// ---- Finishing an interrupted pack --------------------------------------------------

inline constexpr char kInterruptedFinishedText[] = "interrupted pack finished, ";
inline constexpr char kInterruptedNotFinishedText[] = "interrupted pack, not finished\n";
inline constexpr char kInterruptedNeedsPersonText[] = "interrupted pack, needs a person\n";

// ---- Leftovers that may hold mail the base lacks --------------------------------------

// Kept aside as a base of their own, before the base's own course: the
// piece names them, "leftovers kept as NAME.sqd and NAME.sqi, " (the index
// when one was left), and the line goes on.
inline constexpr char kLeftoversKeptText[] = "leftovers kept as ";
inline constexpr char kLeftoversKeptAndText[] = " and ";
inline constexpr char kLeftoversKeptEndText[] = ", ";
// The same, seen by a check, which renames nothing.
inline constexpr char kLeftoversToKeepText[] = "leftovers may hold mail, next pack keeps them aside, ";

}  // namespace velmora
