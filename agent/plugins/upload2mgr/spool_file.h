// The spool file as the upload stand-in writes it, one implementation per
// OS. Called with the stand-in's spool mutex held. Where keep_open() says
// so, the stand-in keeps a handle from one call to the next, while
// still_at() finds the file at the spool's name; elsewhere a handle lives
// for one call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spool_os {

struct file;

// Opens `path` for reading and appending, creating it when missing (Linux:
// readable and writable by its owner alone; Windows: with the directory's
// inherited access). A link at the name is refused, never followed (Linux:
// any symbolic link; Windows: any reparse point). Null on failure, the
// system's error code in *err.
file* open_append(const char* path, uint32_t* err);
// The file's size, -1 when it cannot be known.
int64_t size(file* f);
// Reads `n` bytes at `offset`; false unless all were read.
bool read_at(file* f, int64_t offset, char* out, size_t n);
// Cuts the file to `length` bytes.
bool truncate(file* f, int64_t length);
// Appends the bytes at the end, in one system write where the system takes
// them whole; false unless every byte was written.
bool append(file* f, const char* data, size_t n);
// Closes the file; false when the close reported an error.
bool close(file* f);
// Whether a handle may be kept between calls (Linux: yes; Windows: no, as a
// file held open there cannot be replaced under its name).
bool keep_open();
// True when `path` names the very file `f` has open, a regular file and not
// a link, with its size in *size; false otherwise (gone, replaced, or it
// cannot be told).
bool still_at(file* f, const char* path, int64_t* size);

}  // namespace spool_os
