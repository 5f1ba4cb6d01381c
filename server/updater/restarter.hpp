#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace dravik::server::updater {

// Exit status of a process whose updated executable could not be started
// after its servers were already shut down.
inline constexpr int kExecFailedStatus = 70;

// Marks every descriptor above standard error close-on-exec, so the new
// program inherits only its standard streams (Asio opens sockets without
// the flag).
std::expected<void, std::string> mark_descriptors_close_on_exec();

// The arguments this process was started with, program name first
// (/proc/self/cmdline); empty when unreadable.
std::vector<std::string> own_arguments();

// The last step of a self-update, a seam so tests can watch it: descriptors
// are marked before the orderly shutdown, and the process is then replaced.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual void mark_descriptors() = 0;
  // Replaces this process with `executable`; returns only from a fake.
  virtual void replace_process(const std::filesystem::path& executable) = 0;
};

// The real restarter: execv of the installed executable with the original
// arguments, environment, working folder and standard streams. If exec
// fails the error is logged and the process exits with kExecFailedStatus.
class ExecRestarter final : public Restarter {
 public:
  explicit ExecRestarter(std::vector<std::string> arguments = own_arguments());
  void mark_descriptors() override;
  [[noreturn]] void replace_process(const std::filesystem::path& executable) override;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace dravik::server::updater
