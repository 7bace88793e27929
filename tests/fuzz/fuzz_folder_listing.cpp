// Linked into the libFuzzer programs only, with --wrap=readdir and
// --wrap=stat: libFuzzer's own runtime is built for i386 without large-file
// support, so it lists its corpus folders with the 32-bit readdir and looks
// at their files with the 32-bit stat. Where the file system hands back a
// directory offset or a file number wider than 32 bits (an i386 program
// under qemu-i386 gets the 64-bit host's own), those fail with EOVERFLOW and
// every corpus folder reads as empty. Its calls come here and go through
// the 64-bit calls; what libFuzzer reads of the answer (an entry's name and
// type, a file's mode and size) is handed back whole.

// This file alone sees the 32-bit records libFuzzer was built with.
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

extern "C" {

dirent* __wrap_readdir(DIR* folder);
int __wrap_stat(const char* path, struct stat* status);

// The entry stays valid until the next call on any folder of this thread:
// libFuzzer reads each entry before it asks for the next.
dirent* __wrap_readdir(DIR* folder)
{
    static thread_local dirent entry;
    const dirent64* wide = readdir64(folder);
    if (!wide) return nullptr;
    std::memset(&entry, 0, sizeof entry);
    entry.d_ino = static_cast<ino_t>(wide->d_ino);  // only a number here: nobody opens by it
    entry.d_reclen = sizeof entry;
    entry.d_type = wide->d_type;
    static_assert(sizeof entry.d_name == sizeof wide->d_name);
    std::memcpy(entry.d_name, wide->d_name, sizeof entry.d_name);
    return &entry;
}

int __wrap_stat(const char* path, struct stat* status)
{
    struct stat64 wide;
    if (stat64(path, &wide) != 0) return -1;
    if (wide.st_size > LONG_MAX) {
        errno = EOVERFLOW;  // a file of 2 GB or more is no fuzzer input
        return -1;
    }
    std::memset(status, 0, sizeof *status);
    status->st_dev = static_cast<dev_t>(wide.st_dev);
    status->st_ino = static_cast<ino_t>(wide.st_ino);
    status->st_mode = wide.st_mode;
    status->st_nlink = wide.st_nlink;
    status->st_uid = wide.st_uid;
    status->st_gid = wide.st_gid;
    status->st_rdev = static_cast<dev_t>(wide.st_rdev);
    status->st_size = static_cast<off_t>(wide.st_size);
    status->st_blksize = wide.st_blksize;
    status->st_blocks = static_cast<blkcnt_t>(wide.st_blocks);
    status->st_atim = wide.st_atim;
    status->st_mtim = wide.st_mtim;
    status->st_ctim = wide.st_ctim;
    return 0;
}

}  // extern "C"
