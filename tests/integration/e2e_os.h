// What the end-to-end pipeline test needs to know of the OS it runs on:
// the child images it starts, the shell that starts them, and how the
// reader of this OS writes a command line. One implementation per OS.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// An executable that stays alive for a while (Linux: /bin/sleep; Windows:
// the os_helper of the program directory), copied under new names.
std::string sleeper_source(const std::string& program_dir);
// The arguments the child is started with (no spaces in them).
std::vector<std::string> sleeper_args();
// The shell and its arguments that run `script`.
std::string shell_exe();
std::vector<std::string> shell_args(const std::string& script);
// The script file's extension and its text: change to `dir`, run `child`
// with `args`.
std::string script_ext();
std::string script_text(const std::string& dir, const std::string& child, const std::vector<std::string>& args);
// A command line as this OS's reader reports it for a process started with
// exactly `exe` and `args` by the test (Linux: argv joined by spaces;
// Windows: the line the test's starter built).
std::string started_cmdline(const std::string& exe, const std::vector<std::string>& args);
// The same for a process started by the script.
std::string script_cmdline(const std::string& child, const std::vector<std::string>& args);
// The current directory as the system keeps it for a process started in
// `dir` (Windows keeps a trailing separator).
std::string cwd_form(const std::string& dir);
// The account name the children run under.
std::string user_name();
// Ends a process by pid if it still runs `image` (pids are reused quickly
// on a busy machine).
void end_pid(int pid, const std::string& image);
// The message schema of the source tree, as this OS opens it.
std::string schema_path(const std::string& source_file);

}  // namespace e2e
