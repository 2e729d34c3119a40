/* QmStore notes store: the exported functions a host calls to attach
 * free-text notes to file and folder paths, list, read and delete them, be
 * told of changes to file names, back the store up, and learn why a call
 * failed.
 *
 * Plain C, usable from any host. On Windows the functions are stdcall and
 * exported by their undecorated names from QmStore.dll; on Linux they are
 * exported from libqmstore.so with the platform's calling convention.
 *
 * Calling protocol (one thread at a time):
 *   store:    EditNote(path, text)
 *   read one: SetKey(path) == 2, SetNote() == 1, GetNoteLength(), GetNote(buffer)
 *   list all: FindFirstKey() == 1, then per note SetNote(), GetKey(buffer),
 *             GetNote(buffer), FindNextKey() until it returns -3
 *   delete:   DelNote(path)
 *
 * GetKey and GetNote copy the whole current value and its terminator into the
 * caller's buffer without a length limit: size the buffer from GetNoteLength
 * (+1) for a note, and 260 bytes for a path (paths longer than that are never
 * stored; a longer one read from a damaged store is cut to 259 characters).
 *
 * Results: 1 success, -1 failure; SetKey 2 found / 3 not found; SetNote -2 or
 * -3 when no note is current; FindFirstKey / FindNextKey -3 when there are no
 * (more) notes; GetKey / GetNote the copied length with its terminator.
 *
 * While the store is closed (after CloseDB, or when it could not be opened)
 * every note operation returns -1 with error 1 (no table open); GetKey and
 * GetNote then copy nothing into the buffer and return -1, and GetNoteLength
 * returns 0, so a buffer sized from it stays valid.
 *
 * Bad input gives -1, changes nothing and leaves the cause as the last error:
 * a null pointer or an empty path (35), a path of 260 characters or more (11),
 * a path and note too long for one record of 32767 bytes (37), a backup folder
 * whose "qm.idx" path does not fit in 255 characters (16).
 *
 * GetLastErrorCode tells the cause of the last failure in one of the
 * QM_ERROR_ codes below. Ask it right after a call returned -1 or -4: the
 * cause stays until the next failure, or until the store is opened again.
 */
#ifndef QMSTORE_NOTES_QMSTORE_H
#define QMSTORE_NOTES_QMSTORE_H

#include <stdint.h>

#ifdef _WIN32
#define QM_API __stdcall
typedef void* QmWindowHandle; /* the host's main window (HWND) */
#else
#define QM_API
typedef int QmWindowHandle; /* a file descriptor the host polls (pipe or eventfd) */
#endif

/* Causes of a failure, as GetLastErrorCode returns them. */
#define QM_ERROR_NONE 0      /* nothing failed since the store was opened */
#define QM_ERROR_CLOSED 1    /* the store is closed (CloseDB, or a failed open
                                whose cause is not known) */
#define QM_ERROR_BAD_INPUT 2 /* a null or empty argument, a path or note over
                                the limits, a store or backup folder too long */
#define QM_ERROR_BUSY 3      /* another process holds a lock on the store or
                                has it in use (after waiting for it) */
#define QM_ERROR_DISK_FULL 4 /* no space left on the device (or quota) */
#define QM_ERROR_ACCESS 5    /* permission denied, or a read-only file system */
#define QM_ERROR_NOT_FOUND 6 /* the store's folder or one of its files is
                                missing where it must exist */
#define QM_ERROR_DAMAGED 7   /* the store's files do not follow their format;
                                a repair may mend them */
#define QM_ERROR_NO_MEMORY 8 /* out of memory */
#define QM_ERROR_IO 9        /* another read or write failure of the system */
#define QM_ERROR_OTHER 10    /* any other failure of the table engine */

#ifdef __cplusplus
extern "C" {
#endif

int32_t QM_API InitDB(void);
int32_t QM_API OpenDB(void);
int32_t QM_API CloseDB(void);

int32_t QM_API EditNote(const char* path, const char* note);
int32_t QM_API DelNote(const char* path);
int32_t QM_API SetKey(const char* path);
int32_t QM_API SetNote(void);
int32_t QM_API GetKey(char* buffer);
int32_t QM_API GetNote(char* buffer);
int32_t QM_API GetNoteLength(void);
int32_t QM_API FindFirstKey(void);
int32_t QM_API FindNextKey(void);

int32_t QM_API SetHandle(QmWindowHandle window);
int32_t QM_API QuitApp(void);

int32_t QM_API BackupNotes(const char* folder);

/* The cause of the last failure: one of the QM_ERROR_ codes. */
int32_t QM_API GetLastErrorCode(void);

#ifdef __cplusplus
}
#endif

#endif /* QMSTORE_NOTES_QMSTORE_H */
