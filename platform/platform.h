// The one seam between tazzle and the operating system.
//
// The common code (front/, recover/, ntfs/, survey/) calls the Windows
// operations below under their Windows names and sees Windows last-error
// codes on every build. On Windows they are the real API; elsewhere
// platform/posix provides them with the same arguments, results and failure
// signals. Nothing outside platform/ includes an operating-system header.
#pragma once

#include <cstdint>

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Wide text is UTF-16 in 16-bit units; on Windows that is wchar_t.
#define WIDE(text) L##text

#else  // POSIX

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef void* HANDLE;
typedef char16_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* LPWSTR;
typedef const char* LPCSTR;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

#define WIDE(text) u##text

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define MAX_PATH 260

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

// The system error codes the program sets or looks at.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_SECTOR_NOT_FOUND = 27;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;

BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* countWritten, void* overlapped);
BOOL CloseHandle(HANDLE handle);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);
DWORD GetLastError();
void SetLastError(DWORD code);

#endif  // _WIN32

// ---- Both builds -------------------------------------------------------

// Bytes of a drive sector: every drive is read as sectors of 512 bytes.
constexpr uint32_t kSectorSize = 512;

// Opens physical drive `number` (on Windows "\\.\PhysicalDriveN"; on
// POSIX the N-th drive of TAZZLE_DRIVES or of /sys/block) for reading only,
// shared with other readers. INVALID_HANDLE_VALUE with the system's reason
// when there is no such drive or it can't be opened. CloseHandle closes it.
HANDLE openDrive(uint32_t number);

// A drive that is neither a disk nor a disk image file (a FIFO, a socket, a
// terminal): refused when it is opened, before anything waits on it or reads
// it. Outside the range of the system's codes on both builds.
constexpr DWORD ERROR_NOT_A_DRIVE = 0x2000F001;

// Positioned reads of a drive. seekDrive is the positioning step (from the
// drive's start): false with the system's reason. readDrive reads at that
// position, delivering less than asked across the end of the drive and
// failing from the end on, and moves it on. For the drive
// named to cacheDriveReads they are served from large aligned windows read
// ahead; a read that fails or comes up short through the cache is read
// again exactly as asked, so it fails where and how it would without it.
bool seekDrive(HANDLE drive, uint64_t offset);
BOOL readDrive(HANDLE drive, void* buffer, DWORD count, DWORD* countRead);
void cacheDriveReads(HANDLE drive);

// The size in bytes of the drive's logical sectors as the system reports it
// for a device (BLKSSZGET on Linux, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX on
// Windows); 0 when the drive reports none, as an image file does.
DWORD driveSectorBytes(HANDLE drive);

// Reads `count` bytes at byte `offset` of the drive straight from it, past
// the cache, so that a failing read costs only itself: for reading sector
// by sector where a window of the cache can't be read. On a device whose
// sectors are larger than 512 bytes (up to 4 KiB) every read of the cached
// drive takes its sectors whole, as a raw disk read without the system's
// cache must. FALSE with the system's reason, and with ERROR_SECTOR_NOT_FOUND
// for bytes that lie past the drive's end; a read that ends at the drive's
// end delivers less.
BOOL readDriveUncached(HANDLE drive, uint64_t offset, void* buffer, DWORD count, DWORD* countRead);

// Reads `count` bytes at byte `offset` that the run needs once (the content
// of a file): from the cache where it holds them already, else straight from
// the drive, from the 4 KiB boundary at or before them to the one at or
// after their end (what any drive's sectors allow), without filling a
// window of the cache with the bytes around them. Fails as
// readDriveUncached does.
BOOL readDriveOnce(HANDLE drive, uint64_t offset, void* buffer, DWORD count, DWORD* countRead);

// The bytes from byte `offset` of the cached drive on, in place in the
// cache and valid until the next call on the drive: at least `count` of
// them, `*available` in all (to the end of the cache's window). Null when
// they can't be had that way; then seekDrive and readDrive give them, or
// the failure.
const uint8_t* viewDrive(HANDLE drive, uint64_t offset, DWORD count, DWORD* available);

// Tells the cache that the views of the cached drive which follow read on
// up to byte `limit` and no further (the next range already copied begins
// there), so it reads that much at once and nothing beyond. 0 when that is
// not known.
void expectDriveReads(HANDLE drive, uint64_t limit);

// While on, the views of the cached drive that go on in turn are read
// ahead, up to the limit expectDriveReads gave, by threads of their own into
// the system's cache (POSIX; nothing on Windows): for a pass that only
// reads. Off ends those threads.
void readViewsAhead(HANDLE drive, bool on);

// What the drive cache has asked of the system so far, over all drives:
// `reads` reads that delivered `bytes` bytes in all. For the benchmarks,
// which set bytes read against the bytes of the range.
struct DriveReadCounts {
  uint64_t reads;
  uint64_t bytes;
};
DriveReadCounts driveReadCounts();

// Interruptions of a run: SIGINT, SIGTERM and SIGHUP on POSIX; on Windows
// the console's Ctrl+C and Ctrl+Break, and its close, logoff and shutdown
// events (which count twice: the system ends the process soon after). From
// the call on they are counted and no longer end the process. SIGPIPE is
// ignored, so that a log whose reader has gone fails its writes instead.
void watchInterruptions();

// Interruptions counted since watchInterruptions; read from the program's
// one thread, while a handler may count on.
uint32_t interruptionCount();

// Writes wide text (a name, a system message) to standard output as plain
// text, in order with the narrow output of printf and fputc on stdout.
void writeWideText(const WCHAR* text);

// Writes the system's text for error `code` to standard output as plain
// text (a "%" in it is printed like any other character), without the
// period and space that end the system's sentence, and leaves the
// last-error value as it found it. False, writing nothing, when the system
// has no text for the code.
bool writeSystemText(DWORD code);

// The same on standard error, for messages that must not go where the log
// goes.
bool writeSystemErrorText(DWORD code);

// Writes a message text of the system, `length` units long, as plain text
// less the two units that end the system's sentence. Cuts the text in
// place. Writes nothing for a text shorter than two units or for null.
void writeSystemSentence(WCHAR* text, DWORD length);

// The same for standard error, in order with fprintf on stderr.
void writeWideError(const WCHAR* text);

// Opens the null device on each of standard input, output and error that is
// closed, so that no file the run opens later (the drive) takes their place.
void openClosedStandardStreams();

// Writes out what stdout's stream holds. FALSE, with the system's reason,
// when the writing fails or an earlier write to the stream failed.
BOOL flushStandardOutput();

// ---- The output tree -----------------------------------------------------
//
// The recovered tree is made below one output directory, opened once by its
// path. Every directory below it is reached from its parent's open
// directory by one name, never by a path from the current directory and
// never through a symbolic link, a junction or another reparse point, so
// that whatever the tree already holds, nothing is written outside it.

// An open directory of the output tree.
struct OutputDirectory;

// Opens `path`, the command line's text as the system takes it, as the root
// of the output tree: a directory in which the run may make entries. Null,
// with the system's reason, when it can't be opened so (missing, no
// directory, no rights, a read-only file system).
OutputDirectory* openOutputRoot(const char* path);

// Opens entry `name` of `parent` when it is a directory of its own (no
// link). Null with ERROR_FILE_NOT_FOUND when there is no such entry, with
// ERROR_DIRECTORY when the entry is something else (a file, a link), or with
// the system's reason.
OutputDirectory* openOutputDirectory(const OutputDirectory* parent, const WCHAR* name);

// Makes directory `name` in `parent` and opens it. Null with
// ERROR_FILE_EXISTS when the name is taken, by anything, or with the
// system's reason.
OutputDirectory* createOutputDirectory(const OutputDirectory* parent, const WCHAR* name);

// Gives a directory the run made the attribute bits read-only, hidden,
// system and archive of `attributes` (a read-only directory stays open for
// new entries on POSIX).
BOOL setOutputDirectoryAttributes(const OutputDirectory* directory, DWORD attributes);

// Closes a directory of the output tree; does nothing for null.
void closeOutputDirectory(OutputDirectory* directory);

// How many directories of the output tree a run may hold open at once,
// beside its drive, its files and the root: a few thousand where the system
// allows that many (on POSIX the soft limit on open descriptors is raised
// towards the hard one for it), at least 16.
uint32_t heldDirectoryBudget();

// Creates file `name` in `parent`, empty and open for writing, as Windows'
// CreateFileW with CREATE_NEW: INVALID_HANDLE_VALUE with ERROR_FILE_EXISTS when the name
// is taken by anything, a link included, or with the system's reason.
// WriteFile, appendZeros, SetFileTime and setOutputFileAttributes take the
// handle; CloseHandle closes it.
HANDLE createOutputFile(const OutputDirectory* parent, const WCHAR* name);

// Write-behind of output files. Once started, what WriteFile, appendZeros,
// SetFileTime and setOutputFileAttributes give a file of createOutputFile is
// kept in memory, and written by a few threads of their own once the file
// is closed, while the file holds no more than 1 MiB and the output's file
// system has room for it: never more than half of what it has free, less
// 64 MiB (and half its free inodes, less 1,024), is kept at a time. On a
// plain file system (ext4, XFS, Btrfs, tmpfs; no case folding) the threads
// make the file as well: createOutputFile looks its name up and reserves
// it, and every other call that makes or opens an entry takes a reserved
// name as a file that is there. A file beyond that, and every write when
// room runs short, is made at once, as without write-behind, so that a
// full disk is met by the write that fills it. Calls that read what the
// run made (existingFileStamp, linkOutputFile, streams, directory times)
// wait for what is kept. On Windows nothing is kept: every write is made
// at once.
void startWriteBehind();

// Ends write-behind: waits for what is kept, as finishWriteBehind, and ends
// the writers; every write is made at once from then on.
void stopWriteBehind();

// The tag the output files created from now on carry (the sector of the
// record being recovered): a write kept that fails names its file's tag.
void tagOutputFiles(uint64_t tag);

// FALSE once a write kept has failed (the disk went bad, a quota ran out):
// the reason in the last-error value, the least tag of the files that
// failed in `*failedTag`. Does not wait.
BOOL writeBehindSucceeded(uint64_t* failedTag);

// Waits until every output file closed so far is written and closed; then
// as writeBehindSucceeded.
BOOL finishWriteBehind(uint64_t* failedTag);

// The size in bytes and the last-write time (the 64-bit FILETIME value) of
// the regular file `name` in `parent` (never through a link); false when
// there is none of that name.
bool existingFileStamp(const OutputDirectory* parent, const WCHAR* name, uint64_t* size,
                       uint64_t* lastWrite);

// Removes file `name` of `parent`: the file being written when a run ends
// at once. FALSE with the system's reason when it can't be.
BOOL removeOutputFile(const OutputDirectory* parent, const WCHAR* name);

// Makes `name` in `parent` one more name (a hard link) of the file
// `existing` of `existingParent`, a file the run made. FALSE with
// ERROR_FILE_EXISTS when the name is taken by anything, a link included, or
// with the system's reason: among them those of a file system that holds
// no hard links, or no more of them for this file.
BOOL linkOutputFile(const OutputDirectory* existingParent, const WCHAR* existing,
                    const OutputDirectory* parent, const WCHAR* name);

// Gives an output file, still open, the attribute bits read-only, hidden,
// system and archive of `attributes` (0: none of them). The content can
// still be written through the handle after.
BOOL setOutputFileAttributes(HANDLE file, DWORD attributes);

// True when entry `name` of `parent` is a link: a symbolic link on POSIX, a
// reparse point on Windows (not followed).
bool existingLink(const OutputDirectory* parent, const WCHAR* name);

// Gives a directory of the output tree its times: access and modification,
// and on Windows creation (POSIX has no setter for it); a null time is left
// as it is. The directory is not followed if it has become a link.
BOOL setOutputDirectoryTimes(const OutputDirectory* directory, const FILETIME* creation,
                             const FILETIME* lastAccess, const FILETIME* lastWrite);

// Turns entry `name` of `parent`, the empty file the run has just made and
// holds open as `file`, into a link with the given times. On POSIX: a
// symbolic link whose content is `target`, as it is (never resolved, never
// followed). On Windows: the reparse point `reparse` (`reparseBytes` bytes,
// a symbolic link's or a junction's) on the file, or, for a `directory`, on
// a directory made in its place; it takes an NTFS output and, for a
// symbolic link, the right to make one. TRUE: the link is there and `file`
// is closed (INVALID_HANDLE_VALUE). FALSE with the reason: `file` is an
// empty file of that name open for writing, for the target as text
// (INVALID_HANDLE_VALUE when not even that could be kept).
BOOL makeOutputLink(const OutputDirectory* parent, const WCHAR* name, HANDLE& file,
                    const WCHAR* target, bool directory, const uint8_t* reparse, DWORD reparseBytes,
                    const FILETIME* creation, const FILETIME* lastAccess,
                    const FILETIME* lastWrite);

// True when writing below `root` would write to the drive being read: its
// file system lies on the drive `drive` (physical drive number
// `driveNumber`) or on one of its partitions, directly or through a mount
// of its image. False when it does not or when that can't be told; an
// output directory beside an image file, on the image's own file system,
// is fine.
bool outputIsOnDrive(const OutputDirectory* root, HANDLE drive, uint32_t driveNumber);

// Makes a name from the disk safe to use as one new entry of the current
// directory: never ".", "..", a path with a separator, or a name that the
// output file system would read as something else. Rewrites `name` (a
// terminated text in a buffer of `capacity` units) in place; names that are
// already safe stay unchanged. The mapping is stable: equal inputs give
// equal outputs.
void makeSafeName(WCHAR* name, uint32_t capacity);

// Rewrites a name, already made safe, that the output file system refused
// for the name itself (a vfat, exFAT or windows_names NTFS disk refuses
// "a:b" and "CON" on POSIX) into one it takes: Windows' rules. False, the
// name unchanged, when the rules change nothing: the name is given up then.
bool makeRefusedNameSafe(WCHAR* name, uint32_t capacity);

// True when the output file system can hold `name` as the name of one
// directory entry (NTFS: 255 UTF-16 units; POSIX: 255 bytes of UTF-8).
bool nameFits(const WCHAR* name);

// Appends `count` zero bytes to the output file `file` without writing
// them: a hole where the output file system keeps holes (the file is marked
// sparse first on Windows), zeros it allocates elsewhere. FALSE with the
// system's reason when the file can't grow so far.
BOOL appendZeros(HANDLE file, uint64_t count);

// Where the bytes of a named stream went.
enum class StreamPlace : uint8_t {
  Stream,  // the stream itself: on Windows `name:stream`; on Linux the extended
           // attribute user.DosStream.STREAM:$DATA, holding the bytes and one NUL
  Beside,  // a file of its own beside the file, named in `besideName`
};

// Opens the named stream `stream` of the output file or directory `name` (an
// entry of the output directory `parent`) for writing with WriteFile and
// appendZeros; `file` is the entry's open handle, or null for a directory.
// Where the output file system can't hold the stream, its bytes go to a new
// file beside the entry (`name:stream`, made safe as makeSafeName makes
// names). `place` and `besideName` (`capacity` units, terminated) say where
// the bytes go so far; closeStream has the last word. The stream's name is
// made safe first the same way. INVALID_HANDLE_VALUE, with the system's
// reason, when neither can be made.
HANDLE createStream(const OutputDirectory* parent, HANDLE file, const WCHAR* name,
                    const WCHAR* stream, StreamPlace& place, WCHAR* besideName, uint32_t capacity);

// Finishes and closes a handle from createStream. On Linux the bytes are
// stored here: as the extended attribute, or, when the file system refuses
// it (no user attributes, a value or name too large), in the file beside;
// `place` and `besideName` are updated then. FALSE with the reason when the
// bytes could not be stored; the handle is closed all the same.
BOOL closeStream(HANDLE stream, StreamPlace& place, WCHAR* besideName, uint32_t capacity);

// True when standard error is a terminal (a console on Windows), where a
// status line can be shown and erased again.
bool standardErrorIsTerminal();

// A clock in milliseconds that only moves forward, for rates and pacing.
uint64_t monotonicMilliseconds();

// The number of units before the terminator of a wide text.
uint32_t wideLength(const WCHAR* text);
