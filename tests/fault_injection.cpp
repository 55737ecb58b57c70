// SPDX-License-Identifier: MIT
// Fault injection for the end-to-end tests, loaded into KADLOWEN with LD_PRELOAD. It wraps the
// calls through which the program moves bytes and manages its two files, counts them for each
// file, and makes the ones that the environment names fail or return short:
//
//   FAULTS="read:input:3=EIO; write:output:2-4=EINTR; copy_file_range:output:1=short:4093"
//
// Each fault is CALL:FILE:WHICH=RESULT, faults apart by ';'.
//   CALL    read (read and fread), write (write and fwrite), copy_file_range, open (open and
//           openat), fopen, close, fclose, stat, fstat, ftruncate; the 64-bit and versioned
//           forms of each count as the call itself.
//   FILE    input or output: the program's first or second argument. A file opened by name is
//           known by the name; a descriptor or a stream, by the file it was opened for.
//   WHICH   N (the Nth such call on that file), N-M, N- (from the Nth on), * (every one), or
//           end (the first read that would report the end of the input).
//   RESULT  an errno name (the call fails with it and does nothing), short:N, short:half (the
//           call moves at most that many bytes), or zero (a write that writes nothing).
//
// Every fault it injects is appended to the file FAULT_LOG as a line "INDEX CALL N", so that a
// test can tell that each of its faults was reached. It acts only inside a program named
// KADLOWEN, not in a launcher in front of it.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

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
  call_count
};
const char *const call_names[call_count] = {"read",  "write",    "copy_file_range", "open",
                                            "fopen", "close",    "fclose",          "stat",
                                            "fstat", "ftruncate"};

enum Role { role_none, role_input, role_output, role_count };

enum Kind { fail_with_errno, move_at_most, move_half, write_nothing };

struct Fault {
  Call call;
  Role role;
  long first;
  long last;
  bool at_end;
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
long calls[call_count][role_count];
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
               {"ENOMEM", ENOMEM}, {"EPERM", EPERM},   {"ETXTBSY", ETXTBSY}};
  for (const auto &entry : known) {
    if (strcmp(entry.name, name) == 0) {
      return entry.value;
    }
  }
  give_up("unknown errno name", name);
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
  char *role = strchr(text, ':');
  char *which = role ? strchr(role + 1, ':') : nullptr;
  if (!result || !role || !which || which > result) {
    give_up("a fault is CALL:FILE:WHICH=RESULT, not", text);
  }
  *role++ = *which++ = *result++ = '\0';
  fault.call = call_count;
  for (int call = 0; call < call_count; ++call) {
    if (strcmp(text, call_names[call]) == 0) {
      fault.call = static_cast<Call>(call);
    }
  }
  if (fault.call == call_count) {
    give_up("unknown call", text);
  }
  if (strcmp(role, "input") == 0) {
    fault.role = role_input;
  } else if (strcmp(role, "output") == 0) {
    fault.role = role_output;
  } else {
    give_up("the file is input or output, not", role);
  }
  fault.at_end = strcmp(which, "end") == 0;
  if (fault.at_end) {
    if (fault.call != call_read) {
      give_up("only a read can fail at the end", which);
    }
  } else if (strcmp(which, "*") == 0) {
    fault.first = 1;
    fault.last = LONG_MAX;
  } else {
    char *rest = nullptr;
    fault.first = strtol(which, &rest, 10);
    fault.last = fault.first;
    if (*rest == '-') {
      fault.last = rest[1] == '\0' ? LONG_MAX : strtol(rest + 1, &rest, 10);
      if (fault.last == LONG_MAX) {
        rest += 1;
      }
    }
    if (fault.first < 1 || fault.last < fault.first || *rest != '\0') {
      give_up("WHICH is N, N-M, N-, * or end, not", which);
    }
  }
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
  return is_input ? role_input : is_output ? role_output : role_none;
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

// Counts one call on a file and returns the fault it meets (its number in `faults`), or -1. A
// read also hands back the fault that waits for its end, which is only met once the real read
// reports it.
int meet(Call call, Role role, int *at_end = nullptr) {
  if (!active || role == role_none) {
    return -1;
  }
  const long count = ++calls[call][role];
  int met = -1;
  for (int index = 0; index < fault_count; ++index) {
    const Fault &fault = faults[index];
    if (fault.call != call || fault.role != role) {
      continue;
    }
    if (fault.at_end) {
      if (at_end != nullptr) {
        *at_end = index;
      }
    } else if (met < 0 && count >= fault.first && count <= fault.last) {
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

// Meets the fault that waits for the end of the input (once), and says so in the log.
void meet_end(int index, Role role) {
  faults[index].at_end = false;
  faults[index].first = faults[index].last = 0;
  record(index, call_read, calls[call_read][role]);
  errno = EIO;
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
    meet_end(at_end, role_of(descriptor));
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

int open64(const char *name, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return open(name, flags, mode);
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
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  return openat(directory, name, flags, mode);
}

FILE *fopen(const char *name, const char *mode) {
  static const auto real_fopen = real<FILE *(*)(const char *, const char *)>("fopen");
  const Role role = role_of_name(name, mode[0] != 'r' || strchr(mode, '+') != nullptr);
  const int met = meet(call_fopen, role);
  if (fails_now(met)) {
    return nullptr;
  }
  FILE *file = real_fopen(name, mode);
  if (file != nullptr && role != role_none) {
    set_role(fileno(file), role);
  }
  return file;
}

FILE *fopen64(const char *name, const char *mode) {
  return fopen(name, mode);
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
    meet_end(at_end, role_of(descriptor));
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
  return ftruncate(descriptor, length);
}

} // extern "C"
