// Windows backend of os/process.h: CreateProcessW with an explicit UTF-16 environment block,
// working folder and three standard streams, each child in a job object of its own that holds
// its whole tree.
//
// Pipe ends reach the program as C runtime descriptors in binary mode, so the line reader and
// write_all() work on them as on POSIX descriptors.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "os/command_line.h"
#include "os/path_list.h"
#include "os/process.h"
#include "os/win32/wide.h"

namespace tarvel::os {
namespace {

using Clock = std::chrono::steady_clock;

// Every child spawn() started and whose Child has not yet gone, with its job object. The jobs
// are closed only here, under the lock, so terminate_job_of() never uses a closed handle.
std::mutex& registry_lock() {
  static std::mutex lock;
  return lock;
}
std::map<pid_t, HANDLE>& registry() {
  static std::map<pid_t, HANDLE> jobs;
  return jobs;
}

// Inheritable handles exist only while a child is being created, under this lock, so no other
// child can inherit another's pipe ends (that would keep a pipe open after its child ended).
std::mutex& spawn_lock() {
  static std::mutex lock;
  return lock;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

bool is_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare name is looked up on the child's own PATH, as given, then with ".exe" added.
std::expected<std::string, std::string> resolve_program(const Command& command) {
  const auto not_found = [] { return std::unexpected(win32::system_error_text(ERROR_FILE_NOT_FOUND)); };
  if (command.program.empty()) return not_found();
  if (command.program.find_first_of("/\\") != std::string::npos) return command.program;
  const auto path = env_get(command.env, "PATH");
  for (const auto& folder : split_path_list(path.value_or(""), PathRules::Windows)) {
    const std::string candidate = join_folder(folder, command.program, PathRules::Windows);
    if (is_file(candidate)) return candidate;
    if (is_file(candidate + ".exe")) return candidate + ".exe";
  }
  return not_found();
}

// "NAME=value" entries, each ended by a null, and a closing null, in UTF-16.
std::wstring environment_block(const Env& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += win32::widen(name + "=" + value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

int descriptor_of(Handle handle, int flags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY | _O_NOINHERIT);
  if (fd >= 0) handle.release();
  return fd;
}

// An output pipe: the program's read end and the child's inheritable write end.
std::expected<std::pair<Handle, Handle>, std::string> output_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inheritable, 0)) return std::unexpected(win32::last_error_text());
  Handle ours(read), theirs(write);
  SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
  return std::pair{std::move(ours), std::move(theirs)};
}

// A child's standard input: a named pipe whose write end (the program's) is overlapped, so that
// write_all() can give up on a child that reads nothing (anonymous pipes only block).
std::expected<std::pair<Handle, Handle>, std::string> input_pipe() {
  static std::atomic<unsigned> made{0};
  const std::wstring name = L"\\\\.\\pipe\\tarvel-stdin-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++made);
  constexpr DWORD kBuffer = 64 * 1024;
  Handle ours(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer, kBuffer, 0,
                               nullptr));
  if (!ours) return std::unexpected(win32::last_error_text());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle theirs(CreateFileW(name.c_str(), GENERIC_READ, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!theirs) return std::unexpected(win32::last_error_text());
  return std::pair{std::move(ours), std::move(theirs)};
}

std::expected<HANDLE, std::string> new_job() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return std::unexpected(win32::last_error_text());
  // A tree whose Child is gone (and the trees of a program that ended, however it ended) is
  // ended with it: nothing the runner started outlives the program's hold on it.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

}  // namespace

std::string error_text(int error) { return std::strerror(error); }

std::expected<void, std::string> check_runnable(const std::string&) { return {}; }

bool tree_needs_keeper() { return false; }

// ---------------------------------------------------------------- Fd

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- Child

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), state_(other.state_), process_(other.process_), job_(other.job_) {
  other.pid_ = -1;
  other.process_ = nullptr;
  other.job_ = nullptr;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (process_) CloseHandle(process_);
  if (job_) {
    std::lock_guard guard(registry_lock());
    registry().erase(pid_);
    CloseHandle(job_);
  }
  process_ = nullptr;
  job_ = nullptr;
}

std::expected<ExitState, std::string> Child::wait_with(int flags) {
  if (reaped_) return state_;
  if (!process_) return std::unexpected(win32::system_error_text(ERROR_INVALID_HANDLE));
  const DWORD rc = WaitForSingleObject(process_, flags ? 0 : INFINITE);
  if (rc == WAIT_TIMEOUT) return ExitState{};
  if (rc != WAIT_OBJECT_0) return std::unexpected(win32::last_error_text());
  DWORD code = 0;
  state_.exited = true;
  if (GetExitCodeProcess(process_, &code)) state_.code = static_cast<int>(code);
  reaped_ = true;
  return state_;
}

std::string describe_exit(const ExitState& state) {
  return state.code ? "exit code " + std::to_string(*state.code) : std::string("an unknown status");
}

std::expected<ExitState, std::string> Child::try_wait() { return wait_with(1); }
std::expected<ExitState, std::string> Child::wait() { return wait_with(0); }

void Child::kill() {
  if (!reaped_ && process_) TerminateProcess(process_, 1);
}

ExitWait Child::exit_wait() const {
  ExitWait wait;
  HANDLE copy = nullptr;
  if (!reaped_ && process_ &&
      DuplicateHandle(GetCurrentProcess(), process_, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0)) {
    wait.handle_ = copy;
  }
  return wait;
}

ExitWait::ExitWait(ExitWait&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

ExitWait& ExitWait::operator=(ExitWait&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

ExitWait::~ExitWait() {
  if (handle_) CloseHandle(handle_);
}

ExitWait::operator bool() const { return handle_ != nullptr; }

bool ExitWait::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!handle_) return false;
  DWORD ms = INFINITE;
  if (limit) ms = static_cast<DWORD>(std::clamp<long long>(limit->count(), 0, INFINITE - 1));
  return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0;
}

bool is_spawned_child(pid_t pid) {
  std::lock_guard guard(registry_lock());
  return registry().contains(pid);
}

bool terminate_job_of(pid_t pid) {
  std::lock_guard guard(registry_lock());
  const auto it = registry().find(pid);
  return it != registry().end() && TerminateJobObject(it->second, 1);
}

// ---------------------------------------------------------------- spawn

std::expected<Spawned, std::string> spawn(const Command& command) {
  const auto program = resolve_program(command);
  if (!program) return std::unexpected(program.error());
  std::wstring line = win32::widen(windows_command_line(command.program, command.args));
  std::wstring block = environment_block(command.env);
  const std::wstring application = win32::widen(*program);
  const std::wstring cwd = command.cwd ? win32::widen(*command.cwd) : std::wstring();

  std::lock_guard spawning(spawn_lock());
  Spawned spawned;
  Handle child_ends[3];  // the child's ends, inheritable; closed here once it has them
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const Stdio modes[3] = {command.in, command.out, command.err};
  const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE handles[3] = {};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::Inherit: {
        HANDLE own = GetStdHandle(standard[target]);
        HANDLE copy = nullptr;
        if (own && own != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
          child_ends[target] = Handle(copy);
        }
        break;
      }
      case Stdio::Null:
        child_ends[target] = Handle(CreateFileW(L"NUL", target == 0 ? GENERIC_READ : GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                                nullptr));
        if (!child_ends[target]) return std::unexpected(win32::last_error_text());
        break;
      case Stdio::Pipe: {
        auto pipe = target == 0 ? input_pipe() : output_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        auto& [ours, theirs] = *pipe;
        child_ends[target] = std::move(theirs);
        const int fd = descriptor_of(std::move(ours), target == 0 ? _O_WRONLY : _O_RDONLY);
        if (fd < 0) return std::unexpected(error_text(errno));
        (target == 0 ? spawned.in : target == 1 ? spawned.out : spawned.err) = Fd(fd);
        break;
      }
    }
    handles[target] = child_ends[target].get();
  }

  // Only the three standard handles are inherited, even by a child created while the program
  // holds other inheritable handles.
  HANDLE inherit[3];
  DWORD inherit_count = 0;
  for (HANDLE h : handles) {
    bool seen = false;
    for (DWORD i = 0; i < inherit_count; ++i) seen |= inherit[i] == h;
    if (h && !seen) inherit[inherit_count++] = h;
  }
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_memory(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
  const bool have_list = InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                         (inherit_count == 0 || UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                                          inherit, inherit_count * sizeof(HANDLE),
                                                                          nullptr, nullptr));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  if (have_list && inherit_count) startup.lpAttributeList = attributes;

  auto job = new_job();
  if (!job) return std::unexpected(job.error());
  Handle job_handle(*job);

  // Suspended until it is in its job, so that nothing it starts can begin outside the job.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (startup.lpAttributeList) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (command.no_window) flags |= CREATE_NO_WINDOW;
  if (command.own_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                                      command.cwd ? cwd.c_str() : nullptr, &startup.StartupInfo, &info);
  const DWORD create_error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attributes);
  if (!created) return std::unexpected(win32::system_error_text(create_error));
  Handle thread(info.hThread);
  if (!AssignProcessToJobObject(job_handle.get(), info.hProcess)) {
    const std::string error = win32::last_error_text();
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    return std::unexpected("job object: " + error);
  }
  ResumeThread(thread.get());

  const auto pid = static_cast<pid_t>(info.dwProcessId);
  {
    std::lock_guard guard(registry_lock());
    registry()[pid] = job_handle.get();
  }
  spawned.child = Child(pid, info.hProcess, job_handle.release());
  spawned.program_pid = pid;
  return spawned;
}

std::expected<Output, std::string> run_captured(Command command, std::chrono::milliseconds timeout) {
  command.in = Stdio::Null;
  command.out = Stdio::Pipe;
  command.err = Stdio::Pipe;
  auto spawned = spawn(command);
  if (!spawned) return std::unexpected(spawned.error());

  // Anonymous pipes cannot be waited on together: one reader thread per stream.
  Output output;
  const auto drain = [](Fd fd, std::string& sink) {
    char buffer[8192];
    for (;;) {
      const int n = _read(fd.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      sink.append(buffer, static_cast<size_t>(n));
    }
  };
  std::thread out(drain, std::move(spawned->out), std::ref(output.out));
  std::thread err(drain, std::move(spawned->err), std::ref(output.err));

  auto& child = spawned->child;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto state = child.try_wait();
    if (!state || state->exited) break;
    if (Clock::now() >= deadline) {
      output.timed_out = true;
      // The whole tree, so no descendant keeps the output pipes open.
      if (!terminate_job_of(child.pid())) child.kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto state = child.wait();
  // A descendant that outlives the child would hold the pipes open: it goes with the job.
  terminate_job_of(child.pid());
  out.join();
  err.join();
  if (!state) return std::unexpected(state.error());
  output.code = state->code;
  return output;
}

// A child's input is written with a time limit (it is overlapped), but how much room its pipe
// has cannot be asked: a write is always tried.
bool writable_now(int) { return true; }

std::expected<void, std::string> write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout,
                                           size_t* written) {
  if (written) *written = 0;
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(error_text(EBADF));
  Handle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return std::unexpected(win32::last_error_text());
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    ResetEvent(done.get());
    DWORD n = 0;
    bool finished = WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped);
    DWORD error = finished ? ERROR_SUCCESS : GetLastError();
    // Only a write under way has a result to wait for; one refused at once has none.
    if (finished || error == ERROR_IO_PENDING) {
      if (!finished) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (WaitForSingleObject(done.get(), static_cast<DWORD>(std::max<long long>(left, 0))) != WAIT_OBJECT_0) {
          CancelIoEx(handle, &overlapped);
        }
      }
      finished = GetOverlappedResult(handle, &overlapped, &n, TRUE);
      error = finished ? ERROR_SUCCESS : GetLastError();
    }
    bytes.remove_prefix(n);
    if (written) *written += n;
    if (finished && n > 0) continue;
    // The reader has gone: the same text as on POSIX.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED) {
      return std::unexpected(std::string("Broken pipe"));
    }
    if (error == ERROR_OPERATION_ABORTED || Clock::now() >= deadline) return std::unexpected(std::string("timed out"));
    if (!finished) return std::unexpected(win32::system_error_text(error));
  }
  return {};
}

// Windows has no zombies and no reparenting: the job object keeps the tree together instead.
void become_child_subreaper() {}

}  // namespace tarvel::os
