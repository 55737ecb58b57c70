// SPDX-License-Identifier: MIT
// Fault injection for the end-to-end tests, loaded into KADLOWEN with LD_PRELOAD. It wraps the
// calls through which the program moves bytes and manages its two files, counts them for each
// file, and makes the ones that the environment names fail or return short:
//
//   FAULTS="read:input:3=EIO; write:output:2-4=EINTR; copy_file_range:output:1=short:4093;
//           seek_set:input:1 after open:output:1=EIO"
//
// Each fault is SELECTOR=RESULT, faults apart by ';'. A SELECTOR is CALL:FILE:WHICH, with
// WHERE after it for a question about holes, and "after SELECTOR" for a call that must come first.
//   CALL    read (read and fread), write (write and fwrite), copy_file_range, open (open and
//           openat, but not O_PATH look-ups), fopen, close, fclose, stat, fstat, ftruncate, dup,
//           fcntl_getfd and fcntl_getfl (fcntl with F_GETFD or F_GETFL), fcntl (with any other
//           command), fstatfs, readlink, ioctl, seek_set, seek_cur and seek_end (lseek from the
//           start, the position or the end), seek_data and seek_hole (lseek asked for the next data
//           or the next hole); the 64-bit, checked and versioned forms of each count as the call
//           itself.
//   FILE    input or output: the program's first or second argument; or any other file, by its
//           absolute name, which may end in '*' to stand for every name that begins so (a file
//           in /proc or /sys that the program reads, say). A file opened by name is known by
//           the name; a descriptor or a stream, by the file it was opened for; an argument that
//           names an inherited descriptor (/dev/stdin, /dev/fd/N, /proc/self/fd/N), by that
//           descriptor and its duplicates.
//   WHICH   N (the Nth such call on that file), N-M, N- (from the Nth on), * (every one), or
//           end (the first read that would report the end of the input, once).
//   WHERE   "in data", "in hole" (a hole that data follows) or "past data" (no data from there
//           on): only the questions asked from such a place count.
//   after   the calls are counted from the one after the call that the selector after "after"
//           names, itself a single call (WHICH is N); so "seek_set:input:1 after seek_data:input:1
//           in hole" is the first move from the start after the first question asked in a hole.
//   RESULT  an errno name (the call fails with it and does nothing), short:N, short:half (the
//           call moves at most that many bytes), or zero (a write that writes nothing). At the
//           end, where there is nothing left to move, only an errno name.
//
// A fault named by the call it means, not by how many calls of other kinds come before it,
// holds when the program makes one call more or fewer elsewhere.
//
// Every fault it injects is appended to the file FAULT_LOG as a line "INDEX CALL N", so that a
// test can tell that each of its faults was reached. It acts only inside a program named
// KADLOWEN, not in a launcher in front of it.
#undef _FORTIFY_SOURCE
// The plain calls keep their own names here, whatever the build asks for, so that the library
// can define both them and their 64-bit forms, each passing on to its own real call.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>

#include "platform/opening.hpp"

namespace {

enum Call {
  call_read,
  call_write,
  call_copy_file_range,
  call_open,
  call_fopen,
  call_close,
  call_fclose,
  call_stat,
  call_fstat,
  call_ftruncate,
  call_dup,
  call_fcntl_getfd,
  call_fcntl_getfl,
  call_fcntl,
  call_fstatfs,
  call_readlink,
  call_ioctl,
  call_seek_set,
  call_seek_cur,
  call_seek_end,
  call_seek_data,
  call_seek_hole,
  call_count
};
const char *const call_names[call_count] = {
    "read",        "write",    "copy_file_range", "open",      "fopen", "close",
    "fclose",      "stat",     "fstat",           "ftruncate", "dup",   "fcntl_getfd",
    "fcntl_getfl", "fcntl",    "fstatfs",         "readlink",  "ioctl", "seek_set",
    "seek_cur",    "seek_end", "seek_data",       "seek_hole"};

// Which file a call is on: none of interest, the input, the output, or one of the other files
// that the faults name, from role_path on.
using Role = int;
constexpr Role role_none = 0, role_input = 1, role_output = 2, role_path = 3;
constexpr int most_paths = 8;
constexpr int role_count = role_path + most_paths;
char paths[most_paths][PATH_MAX];
int path_count = 0;

enum Kind { fail_with_errno, move_at_most, move_half, write_nothing };

// Where in its file the offset that a question about holes asks from lies: anywhere, in data, in
// a hole that data follows, or past the last data (in the hole that ends the file, or at its end).
enum Where { anywhere, in_data, in_hole, past_data, untold };

// One call that a fault names: its kind, its file, which of those calls (first to last, or the
// read at the end) and where it asks from, counted once the selector after it has been met.
struct Selector {
  Call call;
  Role role;
  long first;
  long last;
  bool at_end;
  Where where;
  long count;
};

constexpr int most_selectors = 4;

struct Fault {
  // The call that fails, then the calls that must come before it, each after the next.
  Selector selectors[most_selectors];
  int selector_count;
  int waiting; // the selector whose calls are counted now; 0 once every earlier one was met
  Kind kind;
  int error;
  long most;
};

constexpr int most_faults = 32;
Fault faults[most_faults];
int fault_count = 0;
bool active = false;
char input_name[PATH_MAX];
char output_name[PATH_MAX];
Role roles[1024];
bool stream_error[1024]; // a failed fread or fwrite that the stream itself knows nothing of

template <typename Function> Function real(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

[[noreturn]] void give_up(const char *why, const char *what) {
  fprintf(stderr, "fault_injection: %s: %s\n", why, what);
  _exit(125);
}

int errno_named(const char *name) {
  static const struct {
    const char *name;
    int value;
  } known[] = {{"EIO", EIO},       {"EINTR", EINTR},   {"EAGAIN", EAGAIN},
               {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
               {"EXDEV", EXDEV},   {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
               {"EINVAL", EINVAL}, {"EBADF", EBADF},   {"ESTALE", ESTALE},
               {"ENOENT", ENOENT}, {"EACCES", EACCES}, {"EOVERFLOW", EOVERFLOW},
               {"ENOMEM", ENOMEM}, {"EPERM", EPERM},   {"ETXTBSY", ETXTBSY},
               {"EMFILE", EMFILE}, {"ENXIO", ENXIO}};
  for (const auto &entry : known) {
    if (strcmp(entry.name, name) == 0) {
      return entry.value;
    }
  }
  give_up("unknown errno name", name);
}

Role role_named(char *name) {
  if (strcmp(name, "input") == 0) {
    return role_input;
  }
  if (strcmp(name, "output") == 0) {
    return role_output;
  }
  if (name[0] != '/' || strlen(name) >= PATH_MAX) {
    give_up("the file is input, output or an absolute name, not", name);
  }
  for (int path = 0; path < path_count; ++path) {
    if (strcmp(paths[path], name) == 0) {
      return role_path + path;
    }
  }
  if (path_count == most_paths) {
    give_up("too many files named", name);
  }
  strcpy(paths[path_count], name);
  return role_path + path_count++;
}

// Takes the words " in data", " in hole" or " past data" off the end of `text`, if it ends so.
Where where_named(char *text) {
  static const struct {
    const char *words;
    Where where;
  } known[] = {{" in data", in_data}, {" in hole", in_hole}, {" past data", past_data}};
  const size_t length = strlen(text);
  for (const auto &entry : known) {
    const size_t size = strlen(entry.words);
    if (length > size && strcmp(text + length - size, entry.words) == 0) {
      text[length - size] = '\0';
      return entry.where;
    }
  }
  return anywhere;
}

// Parses CALL:FILE:WHICH, with WHERE after it, into `selector`; WHICH is N where the selector
// names a call that a fault comes after.
void parse_selector(char *text, bool one_call, Selector &selector) {
  selector.where = where_named(text);
  char *role = strchr(text, ':');
  // A name may hold colons itself (/sys/dev/block/7:0): WHICH follows the last one.
  char *which = role ? strrchr(role + 1, ':') : nullptr;
  if (!role || !which) {
    give_up("a call is CALL:FILE:WHICH, not", text);
  }
  *role++ = *which++ = '\0';
  selector.call = call_count;
  for (int call = 0; call < call_count; ++call) {
    if (strcmp(text, call_names[call]) == 0) {
      selector.call = static_cast<Call>(call);
    }
  }
  if (selector.call == call_count) {
    give_up("unknown call", text);
  }
  if (selector.where != anywhere && selector.call != call_seek_data &&
      selector.call != call_seek_hole) {
    give_up("only seek_data and seek_hole ask from a place in data or a hole, not", text);
  }
  selector.role = role_named(role);
  selector.at_end = strcmp(which, "end") == 0;
  if (selector.at_end) {
    if (selector.call != call_read) {
      give_up("only a read can fail at the end", which);
    }
  } else if (strcmp(which, "*") == 0) {
    selector.first = 1;
    selector.last = LONG_MAX;
  } else {
    char *rest = nullptr;
    selector.first = strtol(which, &rest, 10);
    selector.last = selector.first;
    if (*rest == '-') {
      selector.last = rest[1] == '\0' ? LONG_MAX : strtol(rest + 1, &rest, 10);
      if (selector.last == LONG_MAX) {
        rest += 1;
      }
    }
    if (rest == which || selector.first < 1 || selector.last < selector.first || *rest != '\0') {
      give_up("WHICH is N, N-M, N-, * or end, not", which);
    }
  }
  if (one_call && (selector.at_end || selector.first != selector.last)) {
    give_up("a fault comes after one call, not", which);
  }
}

void parse_fault(char *text) {
  while (*text == ' ') {
    ++text;
  }
  if (*text == '\0') {
    return;
  }
  if (fault_count == most_faults) {
    give_up("too many faults", text);
  }
  Fault &fault = faults[fault_count++];
  char *result = strchr(text, '=');
  if (!result) {
    give_up("a fault is CALL:FILE:WHICH=RESULT, not", text);
  }
  *result++ = '\0';
  fault.selector_count = 0;
  for (char *selector = text; selector != nullptr;) {
    char *after = strstr(selector, " after ");
    if (after != nullptr) {
      *after = '\0';
      after += strlen(" after ");
    }
    if (fault.selector_count == most_selectors) {
      give_up("too many calls after one another", selector);
    }
    const bool one_call = fault.selector_count > 0;
    parse_selector(selector, one_call, fault.selectors[fault.selector_count++]);
    selector = after;
  }
  fault.waiting = fault.selector_count - 1;
  const bool at_end = fault.selectors[0].at_end;
  if (strncmp(result, "short:", 6) == 0) {
    if (strcmp(result + 6, "half") == 0) {
      fault.kind = move_half;
    } else {
      fault.kind = move_at_most;
      fault.most = strtol(result + 6, nullptr, 10);
      if (fault.most < 1) {
        give_up("a short call moves at least one byte, not", result);
      }
    }
  } else if (strcmp(result, "zero") == 0) {
    fault.kind = write_nothing;
  } else {
    fault.kind = fail_with_errno;
    fault.error = errno_named(result);
  }
  if (at_end && fault.kind != fail_with_errno) {
    give_up("at the end a read can only fail with an errno, not", result);
  }
}

// Reads the program's own arguments, which name its two files.
void read_arguments() {
  const int descriptor =
      real<int (*)(const char *, int, ...)>("open")("/proc/self/cmdline", O_RDONLY);
  if (descriptor < 0) {
    give_up("cannot read", "/proc/self/cmdline");
  }
  static char line[3 * PATH_MAX];
  const ssize_t size =
      real<ssize_t (*)(int, void *, size_t)>("read")(descriptor, line, sizeof line - 1);
  real<int (*)(int)>("close")(descriptor);
  if (size < 0) {
    give_up("cannot read", "/proc/self/cmdline");
  }
  const char *argument = line;
  const char *end = line + size;
  for (int index = 0; index < 3 && argument < end; ++index) {
    if (index > 0) {
      char *name = index == 1 ? input_name : output_name;
      const size_t length = strlen(argument);
      if (length >= PATH_MAX) {
        give_up("a file name too long to follow", argument);
      }
      memcpy(name, argument, length + 1);
    }
    argument += strlen(argument) + 1;
  }
}

__attribute__((constructor)) void start() {
  const char *program = strrchr(program_invocation_name, '/');
  program = program ? program + 1 : program_invocation_name;
  if (strcmp(program, "KADLOWEN") != 0) {
    return;
  }
  const char *listed = getenv("FAULTS");
  if (listed != nullptr) {
    static char copy[4096];
    snprintf(copy, sizeof copy, "%s", listed);
    char *saved = nullptr;
    for (char *text = strtok_r(copy, ";", &saved); text; text = strtok_r(nullptr, ";", &saved)) {
      parse_fault(text);
    }
  }
  read_arguments();
  // Descriptors handed over that the arguments name are the program's files from the start, by
  // the program's own rule (src/platform/posix/inherited_descriptors.cpp, compiled into this
  // library too), found as the program finds them, before it opens anything.
  const Handovers handovers = find_handovers(input_name, output_name);
  if (handovers.input.kind == Handover::handed_over) {
    roles[handovers.input.descriptor] = role_input;
  }
  if (handovers.output.kind == Handover::handed_over) {
    roles[handovers.output.descriptor] = role_output;
  }
  active = true;
}

Role role_of(int descriptor) {
  return descriptor >= 0 && descriptor < 1024 ? roles[descriptor] : role_none;
}

void set_role(int descriptor, Role role) {
  if (descriptor >= 0 && descriptor < 1024) {
    roles[descriptor] = role;
    stream_error[descriptor] = false;
  }
}

Role role_of_name(const char *name, bool for_writing) {
  if (!active || name == nullptr) {
    return role_none;
  }
  const bool is_input = strcmp(name, input_name) == 0;
  const bool is_output = strcmp(name, output_name) == 0;
  if (is_input && is_output) {
    return for_writing ? role_output : role_input;
  }
  if (is_input || is_output) {
    return is_input ? role_input : role_output;
  }
  for (int path = 0; path < path_count; ++path) {
    const size_t length = strlen(paths[path]);
    const bool prefix = paths[path][length - 1] == '*';
    if (prefix ? strncmp(name, paths[path], length - 1) == 0 : strcmp(name, paths[path]) == 0) {
      return role_path + path;
    }
  }
  return role_none;
}

void record(int index, Call call, long count) {
  const char *log = getenv("FAULT_LOG");
  if (log == nullptr) {
    return;
  }
  const int descriptor = real<int (*)(const char *, int, ...)>("open")(
      log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    return;
  }
  char line[96];
  const int length = snprintf(line, sizeof line, "%d %s %ld\n", index, call_names[call], count);
  if (real<ssize_t (*)(int, const void *, size_t)>("write")(descriptor, line,
                                                            static_cast<size_t>(length)) < 0) {
    // Nothing more to do: the test finds the fault missing from the log.
  }
  real<int (*)(int)>("close")(descriptor);
}

// What a question about holes asks about: the offset it asks from, on a descriptor.
struct Asked {
  int descriptor;
  off64_t offset;
};

// Where the offset asked about lies, told by the file system without moving the file.
Where where_of(const Asked &asked) {
  static const auto real_lseek = real<off64_t (*)(int, off64_t, int)>("lseek64");
  const int saved_errno = errno;
  const off64_t position = real_lseek(asked.descriptor, 0, SEEK_CUR);
  const off64_t data = real_lseek(asked.descriptor, asked.offset, SEEK_DATA);
  const int error = errno;
  if (position >= 0) {
    real_lseek(asked.descriptor, position, SEEK_SET);
  }
  errno = saved_errno;
  if (data >= 0) {
    return data == asked.offset ? in_data : data > asked.offset ? in_hole : untold;
  }
  return error == ENXIO ? past_data : untold;
}

// Counts one call on a file and returns the fault it meets (its number in `faults`), or -1. A
// read also hands back the fault that waits for its end, which is only met once the real read
// reports it. A question about holes says what it asks about, for the faults that name a place.
int meet(Call call, Role role, int *at_end = nullptr, const Asked *asked = nullptr) {
  if (!active || role == role_none || call == call_count) {
    return -1;
  }
  Where where = untold;
  bool where_known = false;
  int met = -1;
  for (int index = 0; index < fault_count; ++index) {
    Fault &fault = faults[index];
    Selector &selector = fault.selectors[fault.waiting];
    if (selector.call != call || selector.role != role) {
      continue;
    }
    if (selector.where != anywhere) {
      if (!where_known && asked != nullptr) {
        where = where_of(*asked);
        where_known = true;
      }
      if (where != selector.where) {
        continue;
      }
    }
    const long count = ++selector.count;
    if (fault.waiting > 0) {
      // A call that the fault comes after: from the next call on, the one before it counts.
      if (count == selector.first) {
        --fault.waiting;
      }
    } else if (selector.at_end) {
      if (at_end != nullptr) {
        *at_end = index;
      }
    } else if (met < 0 && count >= selector.first && count <= selector.last) {
      met = index;
      record(index, call, count);
    }
  }
  return met;
}

// The count that a short call moves instead of `size`.
size_t shortened(const Fault &fault, size_t size) {
  if (fault.kind == move_half) {
    return size > 1 ? size / 2 : size;
  }
  return size < static_cast<size_t>(fault.most) ? size : static_cast<size_t>(fault.most);
}

// Whether the fault met is a failure, with errno set to its error if so.
bool fails_now(int index) {
  if (index < 0 || faults[index].kind != fail_with_errno) {
    return false;
  }
  errno = faults[index].error;
  return true;
}

// Meets the fault that waits for the end of the input (once), says so in the log, and sets
// errno to its error.
void meet_end(int index) {
  Selector &selector = faults[index].selectors[0];
  selector.at_end = false;
  selector.first = selector.last = 0;
  record(index, call_read, selector.count);
  errno = faults[index].error;
}

ssize_t inject_read(int descriptor, void *into, size_t size,
                    ssize_t (*real_read)(int, void *, size_t)) {
  int at_end = -1;
  const int met = meet(call_read, role_of(descriptor), &at_end);
  if (fails_now(met)) {
    return -1;
  }
  const ssize_t count = real_read(descriptor, into, met >= 0 ? shortened(faults[met], size) : size);
  if (count == 0 && size > 0 && at_end >= 0) {
    meet_end(at_end);
    return -1;
  }
  return count;
}

ssize_t inject_write(int descriptor, const void *from, size_t size) {
  const int met = meet(call_write, role_of(descriptor));
  if (fails_now(met)) {
    return -1;
  }
  if (met >= 0 && faults[met].kind == write_nothing) {
    return 0;
  }
  static const auto real_write = real<ssize_t (*)(int, const void *, size_t)>("write");
  return real_write(descriptor, from, met >= 0 ? shortened(faults[met], size) : size);
}

int inject_stat_by_name(const char *name) {
  const int met = meet(call_stat, role_of_name(name, true));
  if (fails_now(met)) {
    return -1;
  }
  return 0;
}

int inject_fstat(int descriptor) {
  const int met = meet(call_fstat, role_of(descriptor));
  if (fails_now(met)) {
    return -1;
  }
  return 0;
}

// Opens through `open_file` unless a fault stands in the way, and remembers which of the
// program's files the descriptor is.
template <typename Open> int open_known(const char *name, int flags, Open open_file) {
  // A look at where a name leads (O_PATH), which reads and writes nothing, is not an open of the
  // program's file: its descriptor is none of them, and it is not counted.
  if ((flags & O_PATH) != 0) {
    return open_file();
  }
  const Role role = role_of_name(name, (flags & O_ACCMODE) != O_RDONLY);
  if (fails_now(meet(call_open, role))) {
    return -1;
  }
  const int descriptor = open_file();
  if (role != role_none) {
    set_role(descriptor, role);
  }
  return descriptor;
}

// Opens a stream through `open_file` unless a fault stands in the way, and remembers which of
// the program's files its descriptor is.
FILE *open_stream(const char *name, const char *mode,
                  FILE *(*open_file)(const char *, const char *)) {
  const Role role = role_of_name(name, mode[0] != 'r' || strchr(mode, '+') != nullptr);
  const int met = meet(call_fopen, role);
  if (fails_now(met)) {
    return nullptr;
  }
  FILE *file = open_file(name, mode);
  if (file != nullptr && role != role_none) {
    set_role(fileno(file), role);
  }
  return file;
}

// The call that an lseek counts as, by where it moves from or what it asks.
Call seek_call(int whence) {
  switch (whence) {
  case SEEK_SET:
    return call_seek_set;
  case SEEK_CUR:
    return call_seek_cur;
  case SEEK_END:
    return call_seek_end;
  case SEEK_DATA:
    return call_seek_data;
  case SEEK_HOLE:
    return call_seek_hole;
  default:
    return call_count;
  }
}

} // namespace

extern "C" {

ssize_t read(int descriptor, void *into, size_t size) {
  static const auto real_read = real<ssize_t (*)(int, void *, size_t)>("read");
  return inject_read(descriptor, into, size, real_read);
}

ssize_t __read_chk(int descriptor, void *into, size_t size, size_t) {
  static const auto real_read = real<ssize_t (*)(int, void *, size_t)>("read");
  return inject_read(descriptor, into, size, real_read);
}

ssize_t write(int descriptor, const void *from, size_t size) {
  return inject_write(descriptor, from, size);
}

ssize_t copy_file_range(int input, off64_t *input_offset, int output, off64_t *output_offset,
                        size_t size, unsigned int flags) {
  static const auto real_copy =
      real<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
  int met = meet(call_copy_file_range, role_of(input) == role_input ? role_input : role_none);
  const int met_output =
      meet(call_copy_file_range, role_of(output) == role_output ? role_output : role_none);
  if (met < 0) {
    met = met_output;
  }
  if (fails_now(met)) {
    return -1;
  }
  return real_copy(input, input_offset, output, output_offset,
                   met >= 0 ? shortened(faults[met], size) : size, flags);
}

int open(const char *name, int flags, ...) {
  static const auto real_open = real<int (*)(const char *, int, ...)>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open_known(name, flags, [&] { return real_open(name, flags, mode); });
}

// The 64-bit forms are what a program built for large files calls; on a 32-bit target they
// differ from the plain ones (O_LARGEFILE, 64-bit lengths), so each goes to its own real call.
int open64(const char *name, int flags, ...) {
  static const auto real_open = real<int (*)(const char *, int, ...)>("open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open_known(name, flags, [&] { return real_open(name, flags, mode); });
}

int openat(int directory, const char *name, int flags, ...) {
  static const auto real_openat = real<int (*)(int, const char *, int, ...)>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open_known(name, flags, [&] { return real_openat(directory, name, flags, mode); });
}

int openat64(int directory, const char *name, int flags, ...) {
  static const auto real_openat = real<int (*)(int, const char *, int, ...)>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open_known(name, flags, [&] { return real_openat(directory, name, flags, mode); });
}

FILE *fopen(const char *name, const char *mode) {
  static const auto real_fopen = real<FILE *(*)(const char *, const char *)>("fopen");
  return open_stream(name, mode, real_fopen);
}

FILE *fopen64(const char *name, const char *mode) {
  static const auto real_fopen = real<FILE *(*)(const char *, const char *)>("fopen64");
  return open_stream(name, mode, real_fopen);
}

int close(int descriptor) {
  static const auto real_close = real<int (*)(int)>("close");
  const int met = meet(call_close, role_of(descriptor));
  set_role(descriptor, role_none);
  const int result = real_close(descriptor);
  if (fails_now(met)) {
    return -1;
  }
  return result;
}

int fclose(FILE *file) {
  static const auto real_fclose = real<int (*)(FILE *)>("fclose");
  const int descriptor = fileno(file);
  const int met = meet(call_fclose, role_of(descriptor));
  set_role(descriptor, role_none);
  const int result = real_fclose(file);
  if (fails_now(met)) {
    return EOF;
  }
  return result;
}

size_t fread(void *into, size_t size, size_t count, FILE *file) {
  static const auto real_fread = real<size_t (*)(void *, size_t, size_t, FILE *)>("fread");
  const int descriptor = fileno(file);
  int at_end = -1;
  const int met = meet(call_read, role_of(descriptor), &at_end);
  if (fails_now(met)) {
    stream_error[descriptor] = true;
    return 0;
  }
  if (size != 1) {
    return real_fread(into, size, count, file);
  }
  const size_t got = real_fread(into, 1, met >= 0 ? shortened(faults[met], count) : count, file);
  if (got == 0 && count > 0 && at_end >= 0 && !ferror(file)) {
    meet_end(at_end);
    stream_error[descriptor] = true;
    return 0;
  }
  return got;
}

size_t fwrite(const void *from, size_t size, size_t count, FILE *file) {
  static const auto real_fwrite = real<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
  const int descriptor = fileno(file);
  const int met = size == 1 ? meet(call_write, role_of(descriptor)) : -1;
  if (fails_now(met)) {
    stream_error[descriptor] = true;
    return 0;
  }
  if (met >= 0 && faults[met].kind == write_nothing) {
    return 0;
  }
  return real_fwrite(from, size, met >= 0 ? shortened(faults[met], count) : count, file);
}

int ferror(FILE *file) {
  static const auto real_ferror = real<int (*)(FILE *)>("ferror");
  const int descriptor = fileno(file);
  if (descriptor >= 0 && descriptor < 1024 && stream_error[descriptor]) {
    return 1;
  }
  return real_ferror(file);
}

void clearerr(FILE *file) {
  static const auto real_clearerr = real<void (*)(FILE *)>("clearerr");
  const int descriptor = fileno(file);
  if (descriptor >= 0 && descriptor < 1024) {
    stream_error[descriptor] = false;
  }
  real_clearerr(file);
}

int stat(const char *name, struct stat *status) {
  static const auto real_stat = real<int (*)(const char *, struct stat *)>("stat");
  return inject_stat_by_name(name) < 0 ? -1 : real_stat(name, status);
}

int stat64(const char *name, struct stat64 *status) {
  static const auto real_stat = real<int (*)(const char *, struct stat64 *)>("stat64");
  return inject_stat_by_name(name) < 0 ? -1 : real_stat(name, status);
}

int __xstat(int version, const char *name, struct stat *status) {
  static const auto real_stat = real<int (*)(int, const char *, struct stat *)>("__xstat");
  return inject_stat_by_name(name) < 0 ? -1 : real_stat(version, name, status);
}

int __xstat64(int version, const char *name, struct stat64 *status) {
  static const auto real_stat = real<int (*)(int, const char *, struct stat64 *)>("__xstat64");
  return inject_stat_by_name(name) < 0 ? -1 : real_stat(version, name, status);
}

int fstat(int descriptor, struct stat *status) {
  static const auto real_fstat = real<int (*)(int, struct stat *)>("fstat");
  return inject_fstat(descriptor) < 0 ? -1 : real_fstat(descriptor, status);
}

int fstat64(int descriptor, struct stat64 *status) {
  static const auto real_fstat = real<int (*)(int, struct stat64 *)>("fstat64");
  return inject_fstat(descriptor) < 0 ? -1 : real_fstat(descriptor, status);
}

// With 64-bit times on a 32-bit target, the status calls fill a structure of their own, which
// passes through here untouched.
int __stat64_time64(const char *name, void *status) {
  static const auto real_stat = real<int (*)(const char *, void *)>("__stat64_time64");
  return inject_stat_by_name(name) < 0 ? -1 : real_stat(name, status);
}

int __fstat64_time64(int descriptor, void *status) {
  static const auto real_fstat = real<int (*)(int, void *)>("__fstat64_time64");
  return inject_fstat(descriptor) < 0 ? -1 : real_fstat(descriptor, status);
}

int __fxstat(int version, int descriptor, struct stat *status) {
  static const auto real_fstat = real<int (*)(int, int, struct stat *)>("__fxstat");
  return inject_fstat(descriptor) < 0 ? -1 : real_fstat(version, descriptor, status);
}

int __fxstat64(int version, int descriptor, struct stat64 *status) {
  static const auto real_fstat = real<int (*)(int, int, struct stat64 *)>("__fxstat64");
  return inject_fstat(descriptor) < 0 ? -1 : real_fstat(version, descriptor, status);
}

int ftruncate(int descriptor, off_t length) {
  static const auto real_ftruncate = real<int (*)(int, off_t)>("ftruncate");
  const int met = meet(call_ftruncate, role_of(descriptor));
  if (fails_now(met)) {
    return -1;
  }
  return real_ftruncate(descriptor, length);
}

int ftruncate64(int descriptor, off64_t length) {
  static const auto real_ftruncate = real<int (*)(int, off64_t)>("ftruncate64");
  const int met = meet(call_ftruncate, role_of(descriptor));
  if (fails_now(met)) {
    return -1;
  }
  return real_ftruncate(descriptor, length);
}

int dup(int descriptor) {
  static const auto real_dup = real<int (*)(int)>("dup");
  const Role role = role_of(descriptor);
  if (fails_now(meet(call_dup, role))) {
    return -1;
  }
  const int copy = real_dup(descriptor);
  if (copy >= 0 && role != role_none) {
    set_role(copy, role);
  }
  return copy;
}

// Every command's argument, if it has one, is an integer or a pointer, passed on as it came.
int fcntl(int descriptor, int command, ...) {
  static const auto real_fcntl = real<int (*)(int, int, ...)>("fcntl");
  va_list arguments;
  va_start(arguments, command);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  const Call call = command == F_GETFD   ? call_fcntl_getfd
                    : command == F_GETFL ? call_fcntl_getfl
                                         : call_fcntl;
  if (fails_now(meet(call, role_of(descriptor)))) {
    return -1;
  }
  return real_fcntl(descriptor, command, argument);
}

int fcntl64(int descriptor, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  return fcntl(descriptor, command, argument);
}

int __fcntl_time64(int descriptor, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  return fcntl(descriptor, command, argument);
}

int fstatfs(int descriptor, struct statfs *status) {
  static const auto real_fstatfs = real<int (*)(int, struct statfs *)>("fstatfs");
  if (fails_now(meet(call_fstatfs, role_of(descriptor)))) {
    return -1;
  }
  return real_fstatfs(descriptor, status);
}

int fstatfs64(int descriptor, struct statfs64 *status) {
  static const auto real_fstatfs = real<int (*)(int, struct statfs64 *)>("fstatfs64");
  if (fails_now(meet(call_fstatfs, role_of(descriptor)))) {
    return -1;
  }
  return real_fstatfs(descriptor, status);
}

ssize_t readlink(const char *name, char *into, size_t size) {
  static const auto real_readlink = real<ssize_t (*)(const char *, char *, size_t)>("readlink");
  if (fails_now(meet(call_readlink, role_of_name(name, false)))) {
    return -1;
  }
  return real_readlink(name, into, size);
}

ssize_t __readlink_chk(const char *name, char *into, size_t size, size_t) {
  return readlink(name, into, size);
}

int ioctl(int descriptor, unsigned long request, ...) {
  static const auto real_ioctl = real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  if (fails_now(meet(call_ioctl, role_of(descriptor)))) {
    return -1;
  }
  return real_ioctl(descriptor, request, argument);
}

int __ioctl_time64(int descriptor, unsigned long request, ...) {
  static const auto real_ioctl = real<int (*)(int, unsigned long, ...)>("__ioctl_time64");
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  if (fails_now(meet(call_ioctl, role_of(descriptor)))) {
    return -1;
  }
  return real_ioctl(descriptor, request, argument);
}

off_t lseek(int descriptor, off_t offset, int whence) {
  static const auto real_lseek = real<off_t (*)(int, off_t, int)>("lseek");
  const Asked asked{descriptor, offset};
  if (fails_now(meet(seek_call(whence), role_of(descriptor), nullptr, &asked))) {
    return -1;
  }
  return real_lseek(descriptor, offset, whence);
}

off64_t lseek64(int descriptor, off64_t offset, int whence) {
  static const auto real_lseek = real<off64_t (*)(int, off64_t, int)>("lseek64");
  const Asked asked{descriptor, offset};
  if (fails_now(meet(seek_call(whence), role_of(descriptor), nullptr, &asked))) {
    return -1;
  }
  return real_lseek(descriptor, offset, whence);
}

} // extern "C"
