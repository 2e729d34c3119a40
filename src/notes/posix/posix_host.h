// The POSIX host link's parts: store place, profile file, watcher.
#ifndef QMSTORE_NOTES_POSIX_POSIX_HOST_H
#define QMSTORE_NOTES_POSIX_POSIX_HOST_H

#include <cstdint>
#include <string>

#include "notes/host_link.h"

// Mode of every folder this library creates.
constexpr unsigned kPosixFolderMode = 0700;
// Mode of the profile file.
constexpr unsigned kPosixProfileMode = 0600;

// Environment variables.
constexpr const char* kEnvStoreDir = "QMSTORE_DIR";
constexpr const char* kEnvWatchRoots = "QMSTORE_WATCH";
constexpr const char* kEnvDataHome = "XDG_DATA_HOME";
constexpr const char* kEnvConfigHome = "XDG_CONFIG_HOME";
constexpr const char* kEnvHome = "HOME";

// Folder names below the XDG homes, and the profile's file names.
constexpr const char* kPosixAppFolder = "qmstore";
constexpr const char* kPosixDataHomeDefault = ".local/share";
constexpr const char* kPosixConfigHomeDefault = ".config";
constexpr const char* kPosixProfileName = "profile.ini";
constexpr const char* kPosixProfileLockName = "profile.lock";

// The user's home folder: $HOME, else the password database; empty if none.
std::string PosixHomeFolder();
// An XDG base folder: the variable when it holds an absolute path, else
// home + "/" + fallback; empty when there is no home either.
std::string PosixXdgFolder(const char* variable, const char* fallback);
// Creates the folder and any missing parents with mode 0700; true when it is
// a folder afterwards.
bool PosixMakeFolders(const std::string& path);

// The profile slots: INI file in the Windows profile's format.
int32_t PosixWriteProfileString(const char* section, const char* key, const char* value);
int32_t PosixWriteProfileStruct(const char* section, const char* key, const void* bytes,
                                uint32_t size);
// The value WritePrivateProfileStructA stores: two upper-case hexadecimal
// digits per byte in memory order, then the checksum (sum of the bytes modulo
// 256) as two more.
std::string PosixProfileStructText(const void* bytes, uint32_t size);
// Sets key = value in section of an INI text, keeping every other section,
// key and line; section and key names compare without regard to case.
std::string PosixIniSet(const std::string& text, const char* section, const char* key,
                        const char* value);

// The watcher slots (inotify over the roots' subtrees), started by the first
// linked window.
int32_t PosixStartWatcher(HostChangeCallback onChange, HostWatchFailureCallback onFailure);
void PosixLinkWindow(QmWindowHandle window);
int32_t PosixStopWatcher();
void PosixEndWatcher();
// The watcher's stop event (readable once it was told to stop), -1 when none.
int PosixWatcherStopFd();

#endif  // QMSTORE_NOTES_POSIX_POSIX_HOST_H
