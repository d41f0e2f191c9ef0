// The operating-system side of an IPC endpoint: a listening endpoint,
// connections, reads with a deadline, whole writes, atomic file replacement.
// endpoint_linux.cpp serves a Unix-domain socket, endpoint_win.cpp a named
// pipe. After listen() has returned, only the endpoint's accepting thread
// uses the listener; each connection is used by one thread at a time (the
// accepting thread hands it to a connection thread).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ipc_os {

struct listener;
struct connection;

// Makes the endpoint for `name` (already checked to be a plain file name);
// null, with a log line, on failure.
listener* listen(const char* name);
// Waits for the next client. Null on a failed accept or a refused peer; the
// caller pauses briefly and waits again. A peer turned away leaves in
// `refusal` (of `size` bytes) why, "peer refused (uid N)"; otherwise it is
// left empty. Logging the refusal is the caller's, which limits the lines.
connection* accept(listener* l, char* refusal, size_t size);
// Up to cap bytes, waiting at most timeout_ms: the count read, 0 when the
// peer closed, -1 on an error or when the time ran out.
int32_t read(connection* c, char* buf, uint32_t cap, uint32_t timeout_ms);
// 0 once all of data went out, -1 otherwise (a vanished peer included).
int32_t write_all(connection* c, const char* data, uint32_t len);
// Ends the connection, giving the peer a moment to read the reply first.
void close(connection* c);
// Turns the connection away at once: `line` is offered to the peer without
// waiting for it to be read, then the connection ends.
void refuse(connection* c, const char* line);

// Replaces the file at path with data in one step: the data goes into a
// new file beside it, under an unpredictable name and created exclusively
// (a file or link already there is never opened), private to this user
// (0600 on Linux), which is then moved over path. A link at path itself is
// replaced, not followed. Windows: a reader holding path open delays the
// move, which waits up to 2 s for it. 0, or -1 with a log line naming the
// failed call.
int32_t write_file_replacing(const char* path, const char* data, uint32_t len);

}  // namespace ipc_os
